// The local mailbox: a page on the web port (/buzon) listing the mails this server "sent"
// (account confirmation and password recovery) with their links, newest first, so whoever runs
// quorella-local on this computer can follow them without digging through the logs. The links
// are the real one-time links of the outbox; following one confirms exactly as a mailed one would.
//
// The page shows live sign-in links, so it answers only requests that come from this computer
// and name it (a loopback peer and a Host of localhost, 127.x, [::1] or the site's own host name:
// a page elsewhere that rebinds its own name to 127.0.0.1 cannot read it).
#pragma once
#include <httplib.h>

#include <string>

#include "core/context.hpp"

namespace quorella_local {

inline constexpr const char* kMailboxPath = "/buzon";

// True when a request from `peer` (the socket's remote address) naming `host_header` may read
// the mailbox of a server whose pages live at `site_url`.
bool mailbox_request_allowed(const std::string& peer, const std::string& host_header, const std::string& site_url);

void add_mailbox_page(httplib::Server& server, Ctx& ctx);

}  // namespace quorella_local
