#include "pages/routes.hpp"
namespace quorella_local {
void add_page_routes(httplib::Server&, Ctx&) {}
}
