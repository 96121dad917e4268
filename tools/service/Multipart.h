#pragma once
// A streaming reader of multipart/form-data bodies: bytes go in as they arrive, a file part's
// content comes out as it arrives (never gathered whole), and small text fields are collected.
// The request decides what a file part's bytes become (the chunk endpoint writes them to disk).
//
// Thread-safety: one reader per request, used from one thread at a time.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qbm::service {

// The boundary parameter of a multipart/form-data Content-Type; none for another type or a
// boundary that is missing, longer than 70 bytes or empty.
std::optional<std::string> multipartBoundary(std::string_view contentType);

class MultipartReader {
 public:
  struct FilePart {
    std::string name;      // the form field's name
    std::string fileName;  // the part's file name parameter
  };
  // Called when a file part starts; answers false to refuse it (the body is then malformed).
  using FileStart = std::function<bool(const FilePart&)>;
  // Called with each piece of a file part's content; answers false to stop reading.
  using FileBytes = std::function<bool(std::string_view)>;

  MultipartReader(std::string boundary, FileStart onFile, FileBytes onBytes);

  // Feeds the next bytes of the body; false when the body is malformed, a field is too large, or
  // the file callback stopped (see `error`).
  bool feed(std::string_view bytes);
  // True when the closing boundary was read.
  bool complete() const { return state_ == State::Epilogue; }
  const std::string& error() const { return error_; }
  // The text fields read so far (the first of repeated names).
  const std::map<std::string, std::string>& fields() const { return fields_; }

  static constexpr std::size_t kMaxFieldBytes = 4096;
  static constexpr std::size_t kMaxFields = 32;
  static constexpr std::size_t kMaxHeaderBytes = 8192;

 private:
  enum class State { Preamble, AfterDelimiter, Headers, FieldBody, FileBody, Epilogue };

  bool fail(std::string why);
  bool startPart(std::string_view headers);
  // Hands the part's content before `end` of `pending_` to the field or the file.
  bool emit(std::size_t end);

  std::string delimiter_;  // "\r\n--" + boundary
  FileStart onFile_;
  FileBytes onBytes_;
  State state_ = State::Preamble;
  std::string pending_;  // bytes not yet consumed
  std::string fieldName_;
  std::string fieldValue_;
  std::map<std::string, std::string> fields_;
  std::size_t fieldCount_ = 0;
  std::string error_;
};

}  // namespace qbm::service
