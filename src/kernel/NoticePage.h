#pragma once
// The small self-contained HTML page shown to people for a link that leads nowhere (an ended
// share, a wrong link): a title, one message, an optional detail line. No script, no external
// resource; readable on a phone (viewport set, one column).
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

namespace qbm::kernel {

// `title`, `message` and `detail` are plain text (escaped here); an empty detail is left out.
std::string noticePage(std::string_view title, std::string_view message,
                       std::string_view detail = {});

// The page's own style sheet, for pages that add markup of their own around the same look.
std::string_view noticePageStyle();

}  // namespace qbm::kernel
