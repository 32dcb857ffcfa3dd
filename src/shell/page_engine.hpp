// The page's engine in the web process, tuned through the environment, which the web process
// inherits from the shell: WebKit offers no other way to these.
//   - "jit": the page runs little script (a few screens of React; no computing in the page, the
//     bytes of a recording arrive whole), so JavaScriptCore runs it in its interpreter, without its
//     JIT compilers: the web process keeps several MB less resident (their code, the compiled
//     code, their queues) at the same first paint.
//   - "gpu-painting": in compositing mode the page's layers are painted on the CPU, as without
//     compositing, instead of through GL. The page is a few flat screens; painting them through GL
//     kept the GL painter's caches and the GL library's working memory in the web process (some
//     25 MB with a software GL), for the same pixels and the same first paint.
//   - "system-allocator": WebKit allocates through the C library's malloc instead of its own
//     allocator (the configuration WebKit is also built in for the architectures its allocator
//     does not cover). Its own allocator runs a thread that returns freed memory to the system ten
//     times a second for as long as the page allocates, which a recording's one update a second
//     keeps doing: while recording, that thread took nearly half as much CPU as the page's own
//     work, and without it the web process is also slightly smaller at rest.
// Programs the shell starts for the user (the system browser) do not inherit these settings.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorella::shell {

// Sets the engine's options in this process's environment, but those `keeps_default` names (the
// benchmark's way of measuring each). Call at the very start, before any thread runs and before
// the web process starts. An option the user's own environment sets is left as the user set it
// (and then passed on as usual).
void apply_page_engine_options(bool (*keeps_default)(std::string_view name) = nullptr);

// The names of the options apply_page_engine_options() set itself, comma-separated ("" for none).
std::string page_engine_options_applied();

// Keeps the options this process set out of what `context` launches.
void keep_page_engine_options_out(GAppLaunchContext* context);

// This process's environment ("NAME=value" each) without the options it set itself: for the
// programs started for the user (the sound settings) and for the program that takes this one's
// place on a restart, which sets them again as its own and so still keeps them from what it opens.
std::vector<std::string> environment_without_page_engine_options();

}  // namespace quorella::shell
