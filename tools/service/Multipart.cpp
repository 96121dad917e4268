/*
 * Parses multipart/form-data incrementally with a state machine. Preamble skips to the first
 * delimiter, AfterDelimiter chooses between the closing "--" and a new part, Headers waits for the
 * blank line and calls startPart, and the body states pass content to emit until the next
 * delimiter. pending_ holds only unconsumed bytes and starts with "\r\n", so the first boundary
 * matches the same delimiter as later ones. Failures go through fail, which keeps the first
 * reason; once error_ is set, feed rejects all further input. Caps on preamble, header, field and
 * count sizes bound how far pending_ and fields_ grow.
 */
#include "tools/service/Multipart.h"

#include <algorithm>
#include <cctype>

namespace qbm::service {
namespace {

constexpr std::size_t kMaxBoundary = 70;
constexpr std::size_t kMaxPreamble = 64 * 1024;

// Only spaces and tabs are stripped.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The unsigned char casts keep tolower defined for bytes above 127.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The parameters of a header value such as `form-data; name="file"; filename="1"`, names in lower
// case; quoted values lose their quotes and backslash escapes.
std::map<std::string, std::string> headerParameters(std::string_view value) {
  std::map<std::string, std::string> parameters;
  std::size_t at = value.find(';');
  // Starts after the first ';', so the leading value (form-data) is never read as a parameter.
  // Parsing stops at the first piece that has no '='.
  while (at != std::string_view::npos && at < value.size()) {
    ++at;
    const std::size_t equals = value.find('=', at);
    if (equals == std::string_view::npos) break;
    std::string name(trim(value.substr(at, equals - at)));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t i = equals + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string text;
    if (i < value.size() && value[i] == '"') {
      // A quoted value ends at the next quote that is not escaped, and a backslash takes the
      // following byte literally. For example, filename="a\"b" yields a"b.
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text.push_back(value[i]);
      }
      at = value.find(';', i);
    } else {
      const std::size_t end = value.find(';', i);
      text = std::string(trim(value.substr(i, end == std::string_view::npos ? end : end - i)));
      at = end;
    }
    // emplace keeps the first value when a parameter name repeats.
    parameters.emplace(std::move(name), std::move(text));
  }
  return parameters;
}

}  // namespace

// The type is compared without its parameters and ignoring case. For example,
// "Multipart/Form-Data; boundary=xyz" yields "xyz", while "text/plain; boundary=xyz" yields none.
std::optional<std::string> multipartBoundary(std::string_view contentType) {
  const std::string_view type = trim(contentType.substr(0, contentType.find(';')));
  if (!equalsIgnoringCase(type, "multipart/form-data")) return std::nullopt;
  const auto parameters = headerParameters(contentType);
  const auto it = parameters.find("boundary");
  if (it == parameters.end() || it->second.empty() || it->second.size() > kMaxBoundary) {
    return std::nullopt;
  }
  return it->second;
}

// The delimiter includes the line break before "--", so the CRLF that ends a part's content is
// never handed on as content.
MultipartReader::MultipartReader(std::string boundary, FileStart onFile, FileBytes onBytes)
    : delimiter_("\r\n--" + std::move(boundary)),
      onFile_(std::move(onFile)),
      onBytes_(std::move(onBytes)),
      pending_("\r\n") {}  // the first boundary line has no line break of its own before it

// Always returns false, so callers can write `return fail(...)`.
bool MultipartReader::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  return false;
}

// Every header other than Content-Disposition is ignored, but any line without a colon fails the
// body. A filename parameter makes the part a file; otherwise it is a field and counts against
// kMaxFields.
bool MultipartReader::startPart(std::string_view headers) {
  std::optional<std::map<std::string, std::string>> disposition;
  while (!headers.empty()) {
    const std::size_t end = headers.find("\r\n");
    const std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("a part header is malformed");
    if (equalsIgnoringCase(trim(line.substr(0, colon)), "Content-Disposition")) {
      disposition = headerParameters(line.substr(colon + 1));
    }
  }
  if (!disposition || !disposition->contains("name")) {
    return fail("a part has no form-data name");
  }
  const std::string name = disposition->at("name");
  if (const auto file = disposition->find("filename"); file != disposition->end()) {
    state_ = State::FileBody;
    if (!onFile_({name, file->second})) return fail("an unexpected file part");
    return true;
  }
  if (++fieldCount_ > kMaxFields) return fail("too many form fields");
  state_ = State::FieldBody;
  fieldName_ = name;
  fieldValue_.clear();
  return true;
}

// File bytes go straight to onBytes_, skipping empty pieces. Field bytes accumulate up to
// kMaxFieldBytes: with 4000 bytes held, 200 more fail because 4200 > 4096.
bool MultipartReader::emit(std::size_t end) {
  const std::string_view bytes(pending_.data(), end);
  if (state_ == State::FileBody) {
    if (!bytes.empty() && !onBytes_(bytes)) return fail("the file part was refused");
    return true;
  }
  if (fieldValue_.size() + bytes.size() > kMaxFieldBytes) {
    return fail("form field " + fieldName_ + " is too long");
  }
  fieldValue_.append(bytes);
  return true;
}

bool MultipartReader::feed(std::string_view bytes) {
  if (!error_.empty()) return false;
  // Bytes after the closing boundary are ignored.
  if (state_ == State::Epilogue) return true;
  pending_.append(bytes);
  for (;;) {
    switch (state_) {
      case State::Preamble: {
        const std::size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          if (pending_.size() > kMaxPreamble) return fail("no boundary where the body starts");
          return true;
        }
        pending_.erase(0, at + delimiter_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::AfterDelimiter: {
        // The boundary line ends in "--" (the last one) or in optional blanks and a line break.
        std::size_t i = 0;
        while (i < pending_.size() && i < 64 && (pending_[i] == ' ' || pending_[i] == '\t')) ++i;
        // With too few bytes to decide, it waits for more input while fewer than 64 bytes are
        // held, and fails otherwise. For example, a lone " " returns true and waits.
        if (pending_.size() < i + 2) return pending_.size() < 64 ? true : fail("bad boundary");
        // "--" directly after the boundary marks the last boundary line.
        if (i == 0 && pending_.starts_with("--")) {
          state_ = State::Epilogue;
          pending_.clear();
          return true;
        }
        if (pending_.compare(i, 2, "\r\n") != 0) return fail("a boundary line is malformed");
        pending_.erase(0, i + 2);
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        std::size_t end = 0;
        // A part with no headers at all begins with the blank line itself; end stays 0 and the
        // erase removes just that CRLF.
        if (pending_.starts_with("\r\n")) {
          end = 0;
        } else {
          const std::size_t at = pending_.find("\r\n\r\n");
          if (at == std::string::npos) {
            if (pending_.size() > kMaxHeaderBytes) return fail("part headers are too long");
            return true;
          }
          // end keeps the last header's CRLF, so startPart sees complete lines; the erase of end+2
          // then drops the blank line.
          end = at + 2;
        }
        if (end > kMaxHeaderBytes) return fail("part headers are too long");
        if (!startPart(std::string_view(pending_).substr(0, end))) return false;
        pending_.erase(0, end + 2);
        break;
      }
      case State::FieldBody:
      case State::FileBody: {
        const std::size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Keep what could be the start of a boundary split across two reads.
          const std::size_t keep = delimiter_.size() - 1;
          if (pending_.size() > keep) {
            const std::size_t n = pending_.size() - keep;
            if (!emit(n)) return false;
            pending_.erase(0, n);
          }
          return true;
        }
        if (!emit(at)) return false;
        // emplace keeps the first value of a repeated field name; file parts are not stored here.
        if (state_ == State::FieldBody) fields_.emplace(fieldName_, std::move(fieldValue_));
        pending_.erase(0, at + delimiter_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::Epilogue:
        return true;
    }
  }
}

}  // namespace qbm::service
