#include "worker/worker.hpp"
namespace quorella_local {
void Worker::start() {}
void Worker::stop() {}
void Worker::wake() {}
bool Worker::run_one() { return false; }
}
