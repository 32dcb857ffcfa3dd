// The page's script engine (JavaScriptCore in the web process), tuned through the environment,
// which the web process inherits from the shell: WebKit offers no other way to it. The page runs
// little script (a few screens of React; no computing in the page, the bytes of a recording
// arrive whole), so JavaScriptCore runs it in its interpreter, without its JIT compilers: the
// web process keeps several MB less resident (their code, the compiled code, their queues) at
// the same first paint. Programs the shell starts for the user (the system browser) do not
// inherit the setting.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace quorella::shell {

// Sets the engine's options in this process's environment. Call at the very start, before any
// thread runs and before the web process starts. An option the user's own environment sets is
// left as the user set it (and then passed on as usual).
void apply_page_engine_options();

// True once apply_page_engine_options() set at least one option itself.
bool page_engine_options_applied();

// Keeps the options this process set out of what `context` launches.
void keep_page_engine_options_out(GAppLaunchContext* context);

// This process's environment ("NAME=value" each) without the options it set itself: for the
// programs started for the user (the sound settings) and for the program that takes this one's
// place on a restart, which sets them again as its own and so still keeps them from what it opens.
std::vector<std::string> environment_without_page_engine_options();

}  // namespace quorella::shell
