// The switches the program passes on to its web engine.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelvo::desktop {

// `flags` (QTWEBENGINE_CHROMIUM_FLAGS as the user's environment has it)
// without any switch that opens the web engine to remote debugging, in any
// spelling the engine accepts ("--remote-debugging-port=N", "-remote-
// debugging-pipe", "--remote-allow-origins=*"). Through such a port any
// local user could drive the page and its bridge; the development builds
// open theirs only through QTWEBENGINE_REMOTE_DEBUGGING.
std::string WithoutRemoteDebugging(std::string_view flags);

}  // namespace zelvo::desktop
