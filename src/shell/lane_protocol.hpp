// The native lane: engine commands carried by WebKit's own messages between the page's process
// and the app, with raw answers handed over as a sealed shared-memory file instead of being
// streamed through the app scheme in small pieces. Shared by the app (native_lane.cpp) and the
// web-process extension (web/extension.cpp); neither side needs more than these names.
//
//   page → app   message kCallMessage, parameters "(ss)": command name, arguments as JSON text
//   app → page   reply kAnswerMessage, parameters "(ussh)": status, content type, text, fd index
//                (-1 when the answer is text; else the index in the reply's fd list of a memfd
//                holding exactly the answer's bytes)
//   app → page   message kEventsMessage, parameters "a(ss)": events in order, each its name and
//                its payload as JSON text; no reply. The extension dispatches each to the page's
//                listeners (docs/bridge.md), in the app's own page only.
//
// Status and content type follow docs/bridge.md (200 JSON or bytes, 400 refused, 403 foreign
// page, 500 failed; the text of a refusal is its JSON body {"code","message"}). The page sees
// `window.quorellaNative.invoke(command, args)`, a promise of the parsed JSON or an ArrayBuffer
// that rejects with an Error carrying the refusal's message and code.
#pragma once

namespace quorella::shell::lane {

inline constexpr const char* kCallMessage = "quorella-call";
inline constexpr const char* kAnswerMessage = "quorella-answer";
inline constexpr const char* kCallSignature = "(ss)";
inline constexpr const char* kAnswerSignature = "(ussh)";
inline constexpr const char* kEventsMessage = "quorella-events";
inline constexpr const char* kEventsSignature = "a(ss)";
// File name of the extension module inside its folder.
inline constexpr const char* kExtensionFile = "libquorella-web.so";

}  // namespace quorella::shell::lane
