// File dialog filters: the framework's "text|pattern||" form, as the pages
// and the directory files name them, turned into the name filters a file
// dialog shows; and the default extension a chosen name is given.
#pragma once
#include <string>
#include <vector>

namespace plat {

// "XML Object Directory (*.xml) | *.xml||" -> {"XML Object Directory (*.xml *.XML)"}.
// Every pattern is offered in both cases (a file saved as "A.XML" is found
// by "*.xml" on a file system that tells cases apart); patterns joined by
// ';' become one filter; a text without its patterns in brackets gets them;
// a filter already in the dialog's form ("EDS files (*.eds)") keeps its
// text. An empty filter gives "*".
std::vector<std::string> NameFilters(const std::string& filter);

// path with "." + extension appended when its file name has no extension
// (no dot after the last slash); path itself otherwise or when extension
// is empty. A leading dot of extension is allowed.
std::string WithDefaultExtension(const std::string& path, const std::string& extension);

} // namespace plat
