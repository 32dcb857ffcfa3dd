// A small Markdown renderer for minutes: headings, paragraphs, lists, quotes, tables, code,
// rules, bold, italic and inline code. Every piece of text is HTML-escaped; links are not made.
#pragma once
#include <string>

namespace quorella_local {

std::string markdown_to_html(const std::string& markdown);

}  // namespace quorella_local
