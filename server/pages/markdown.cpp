/*
 * Turns Markdown into HTML in one pass over the lines. Block rules are tried in a fixed order and
 * the first match wins; plain lines gather in a pending paragraph, and a list tag stays open from
 * item to item. Each block writes out the pending paragraph before itself, so the output keeps the
 * order of the input.
 */
#include "pages/markdown.hpp"

#include <sstream>
#include <vector>

#include "pages/html.hpp"

namespace quorella_local {

namespace {
// Carriage returns are cut as well, so text with CRLF line ends is read the same way.
std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Escapes, then turns **bold**, *italic* / _italic_ and `code` into tags.
std::string inline_html(const std::string& text) {
  std::string out;
  bool bold = false, ital = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Code is tried first and copied up to its closing backtick, so stars inside it stay text. A
    // backtick without a partner is kept as a character.
    if (c == '`') {
      const size_t end = text.find('`', i + 1);
      if (end != std::string::npos) {
        out += "<code>" + html_escape(text.substr(i + 1, end - i - 1)) + "</code>";
        i = end;
        continue;
      }
    }
    // Two stars are tested before one; otherwise the pair would open italic and close it at once.
    if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      out += bold ? "</strong>" : "<strong>";
      bold = !bold;
      ++i;
      continue;
    }
    // An opening mark needs something other than a space after it, so "2 * 3" keeps its star.
    if ((c == '*' || c == '_') && (ital || (i + 1 < text.size() && text[i + 1] != ' '))) {
      const bool word_inside = c == '_' && i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1]));
      if (!word_inside) {
        out += ital ? "</em>" : "<em>";
        ital = !ital;
        continue;
      }
    }
    out += html_escape(std::string(1, c));
  }
  // Tags still open at the end of the text are closed, or they would run on into the rest of the
  // page.
  if (ital) out += "</em>";
  if (bold) out += "</strong>";
  return out;
}

bool is_rule(const std::string& t) {
  if (t.size() < 3) return false;
  const char c = t[0];
  if (c != '-' && c != '*' && c != '_') return false;
  for (char x : t)
    if (x != c && x != ' ') return false;
  return true;
}

// Hands back the text after the marker: "12) Votar" sets rest to "Votar". When the result is
// false, rest is left alone.
bool ordered_item(const std::string& t, std::string& rest) {
  size_t i = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
  if (i == 0 || i + 1 >= t.size() || (t[i] != '.' && t[i] != ')') || t[i + 1] != ' ') return false;
  rest = t.substr(i + 2);
  return true;
}

// One outer bar is dropped at each end first, so "| a | b |" gives "a" and "b" without empty cells
// at the edges.
std::vector<std::string> table_cells(const std::string& t) {
  std::string s = t;
  if (!s.empty() && s.front() == '|') s.erase(0, 1);
  if (!s.empty() && s.back() == '|') s.pop_back();
  std::vector<std::string> cells;
  std::stringstream ss(s);
  std::string cell;
  while (std::getline(ss, cell, '|')) cells.push_back(trim(cell));
  return cells;
}
}  // namespace

std::string markdown_to_html(const std::string& markdown) {
  std::vector<std::string> lines;
  {
    std::stringstream ss(markdown);
    std::string l;
    while (std::getline(ss, l)) lines.push_back(l);
  }
  std::string out, para;
  std::string list;  // "ul" or "ol" while a list is open
  auto flush_para = [&] {
    if (!para.empty()) out += "<p>" + inline_html(para) + "</p>\n";
    para.clear();
  };
  auto close_list = [&] {
    if (!list.empty()) out += "</" + list + ">\n";
    list.clear();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string t = trim(lines[i]);
    if (t.rfind("```", 0) == 0) {
      flush_para();
      close_list();
      // Code lines are added untrimmed to keep their indentation. Without a closing fence the
      // block runs to the end of the text; with one, i stops on it and the outer loop steps past.
      std::string code;
      while (++i < lines.size() && trim(lines[i]).rfind("```", 0) != 0) code += lines[i] + "\n";
      out += "<pre><code>" + html_escape(code) + "</code></pre>\n";
      continue;
    }
    if (t.empty()) {
      flush_para();
      close_list();
      continue;
    }
    // Counting stops at 7, so seven hashes exceed the limit of 6 and stay text. "#tag" does too,
    // for want of a space.
    size_t level = 0;
    while (level < t.size() && level < 7 && t[level] == '#') ++level;
    if (level >= 1 && level <= 6 && (level == t.size() || t[level] == ' ')) {
      flush_para();
      close_list();
      const std::string h = std::to_string(level);
      out += "<h" + h + ">" + inline_html(trim(t.substr(level))) + "</h" + h + ">\n";
      continue;
    }
    // Rules come before list items because "- - -" would also pass as a bullet.
    if (is_rule(t)) {
      flush_para();
      close_list();
      out += "<hr>\n";
      continue;
    }
    std::string rest;
    const bool bullet = t.size() > 2 && (t[0] == '-' || t[0] == '*' || t[0] == '+') && t[1] == ' ';
    if (bullet || ordered_item(t, rest)) {
      flush_para();
      const std::string kind = bullet ? "ul" : "ol";
      // An item of the same kind joins the open list; going from bullets to numbers closes one
      // list and opens another.
      if (list != kind) {
        close_list();
        out += "<" + kind + ">\n";
        list = kind;
      }
      out += "<li>" + inline_html(bullet ? t.substr(2) : rest) + "</li>\n";
      continue;
    }
    if (t[0] == '>') {
      flush_para();
      close_list();
      out += "<blockquote><p>" + inline_html(trim(t.substr(1))) + "</p></blockquote>\n";
      continue;
    }
    // The search for "---" comes before the look at the first character, so [0] is read only from
    // a line that is not empty.
    if (t[0] == '|' && i + 1 < lines.size() && trim(lines[i + 1]).find("---") != std::string::npos &&
        trim(lines[i + 1])[0] == '|') {
      flush_para();
      close_list();
      out += "<table><thead><tr>";
      for (const auto& c : table_cells(t)) out += "<th>" + inline_html(c) + "</th>";
      out += "</tr></thead><tbody>\n";
      // Skips the separator line. The row loop then leaves i on the last row it used, as the outer
      // loop adds the next step.
      ++i;
      while (i + 1 < lines.size() && !trim(lines[i + 1]).empty() && trim(lines[i + 1])[0] == '|') {
        out += "<tr>";
        for (const auto& c : table_cells(trim(lines[++i]))) out += "<td>" + inline_html(c) + "</td>";
        out += "</tr>\n";
      }
      out += "</tbody></table>\n";
      continue;
    }
    // Plain text ends an open list, then joins the paragraph with a space until a blank line or
    // another block writes it out.
    close_list();
    para += (para.empty() ? "" : " ") + t;
  }
  flush_para();
  close_list();
  return out;
}

}  // namespace quorella_local
