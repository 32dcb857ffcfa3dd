#include "api/routes.hpp"
namespace quorella_local {
void add_api_routes(httplib::Server&, Ctx&) {}
}
