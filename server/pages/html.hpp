// HTML building blocks for the server-rendered pages: escaping and the common page frame.
#pragma once
#include <string>
#include <string_view>

namespace quorella_local {

// Escapes & < > " ' so any text is safe in element content and quoted attributes.
std::string html_escape(std::string_view text);
// A whole Spanish HTML page with the shared style; `body` is trusted HTML.
std::string html_page(std::string_view title, std::string_view body);

}  // namespace quorella_local
