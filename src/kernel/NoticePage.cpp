/*
 * Builds the notice page as one string: a fixed head with viewport and no-referrer meta tags, the
 * embedded style sheet, an inline SVG mark, then the escaped title, message and optional detail.
 * Every caller-supplied text passes through escapeHtml before it is added.
 */
#include "kernel/NoticePage.h"

#include "kernel/HtmlEscaping.h"

namespace qbm::kernel {

std::string_view noticePageStyle() {
  // Colours follow the system light or dark scheme. The dark main background needs !important
  // because the later, equally specific main rule would otherwise set it back to white.
  return ":root{color-scheme:light dark}"
         "body{font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;margin:0;"
         "min-height:100vh;display:flex;align-items:center;justify-content:center;"
         "background:#f3f5f9;color:#1f2933;line-height:1.45}"
         "@media (prefers-color-scheme:dark){body{background:#11151d;color:#e5e7eb}"
         "main{background:#1d2230!important}}"
         "main{width:min(30rem,calc(100% - 2rem));margin:1rem;padding:1.8rem 1.4rem;"
         "background:#fff;border-radius:1rem;text-align:center;"
         "box-shadow:0 6px 24px rgb(0 0 0/8%)}"
         "h1{font-size:1.3rem;margin:0.2rem 0 0.6rem}p{margin:0.4rem 0;overflow-wrap:anywhere}"
         ".detail{color:#6b7280;font-size:0.85rem;margin-top:1rem}"
         ".mark{width:2.6rem;height:2.6rem}"
         "form{display:flex;flex-direction:column;gap:0.7rem;margin-top:1rem}"
         "input{font:inherit;padding:0.65rem 0.8rem;border-radius:0.5rem;"
         "border:1px solid #9aa3b2;background:transparent;color:inherit}"
         "button{font:inherit;font-size:1.05rem;padding:0.7rem;border:0;border-radius:0.5rem;"
         "background:#2f6fde;color:#fff;cursor:pointer}"
         ".error{color:#c0392b;min-height:1.4em}";
}

std::string noticePage(std::string_view title, std::string_view message, std::string_view detail) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>";
  // The title appears twice, escaped both times: once in the tab title with the product suffix,
  // and once as the visible heading.
  page += escapeHtml(title);
  page += " · Quillbeam</title><style>";
  page += noticePageStyle();
  // A broken link, drawn (no emoji: not every system has the font).
  page +=
      "</style></head><body><main>"
      "<svg class=\"mark\" viewBox=\"0 0 24 24\" aria-hidden=\"true\" fill=\"none\" "
      "stroke=\"#6b7280\" stroke-width=\"2\" stroke-linecap=\"round\"><path d=\"M10 14a4 4 0 0 0 "
      "5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1\"/><path d=\"M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 "
      "5.7l1-1\"/><path d=\"M4 4l16 16\"/></svg>"
      "<h1>";
  page += escapeHtml(title);
  page += "</h1><p>";
  page += escapeHtml(message);
  page += "</p>";
  // An empty detail adds no paragraph at all, not an empty one.
  if (!detail.empty()) {
    page += "<p class=\"detail\">";
    page += escapeHtml(detail);
    page += "</p>";
  }
  page += "</main></body></html>\n";
  return page;
}

}  // namespace qbm::kernel
