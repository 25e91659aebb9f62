// The references that HTML and CSS documents make to other files, found by
// their exact byte positions so that they can be rewritten with nothing else
// of the document changed. References that scripts build at run time are not
// in the text, and so are never found.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class DocumentKind { Html, Css };

// The kind of document a file holds by its name's extension (.htm, .html,
// .xhtml, .shtml; .css), or nothing for files whose references are not read.
std::optional<DocumentKind> DocumentKindOf(std::u16string_view fileName);

// Where one reference's URL lies in the document, blanks around it left out.
struct UrlSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool operator==(const UrlSpan&) const = default;
};

// Every reference in the document, in order. In HTML: the values of the
// attributes that hold URLs (href, src, action, poster, data, cite and their
// kin), each candidate of srcset, and the CSS of style attributes and style
// elements; comments and scripts are skipped. In CSS: url(...), quoted or
// not, and the string of @import; comments are skipped.
std::vector<UrlSpan> FindReferences(std::string_view text, DocumentKind kind);

// The new text of a reference, or nothing to leave it as it is.
using ReferenceMapper = std::function<std::optional<std::string>(std::string_view url)>;

// Replaces each reference that `map` gives a new text; how many it replaced.
std::size_t RewriteReferences(std::string& text, DocumentKind kind, const ReferenceMapper& map);

// A URL relative to the document's folder taken apart: its path's segments,
// each a view of the URL's text, and what follows the path (query and
// fragment), kept as it is. Nothing for a URL with a scheme ("http:",
// "data:"), one starting with '/', or one with no path.
struct RelativeReference {
  std::vector<std::string_view> segments;
  std::string_view rest;
};
std::optional<RelativeReference> SplitRelativeReference(std::string_view url);
