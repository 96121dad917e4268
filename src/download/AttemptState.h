#pragma once
// The shared state of one peer-to-peer receive attempt of WebRTCDownloader.
//
// AttemptState is shared (shared_ptr, weakly from the connection's callbacks) by the attempt's
// thread, the peer connection's loop thread and the caller's thread; its mutex guards every
// field and, while the attempt runs, the downloader's progress display.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "download/OutputFile.h"
#include "download/WebRTCDownloader.h"
#include "net/HttpClient.h"
#include "rtc/DataChannel.h"

namespace qbm::download {

struct AttemptState {
  std::mutex mutex;
  std::condition_variable changed;  // notified on completion, error, first data, cancellation

  // The caller gave up (Ctrl+C): the attempt ends and no longer touches the display.
  bool cancelled = false;
  std::uint64_t bytesReceived = 0;  // written to the output file, from the resume position on
  std::uint64_t expectedSize = 0;
  bool sizeKnown = true;  // false: the sender's "EOF" alone ends the item
  std::unique_ptr<OutputFile> outputFile;
  bool stallSimulated = false;
  std::exception_ptr error;
  bool failed = false;     // the error event
  bool completed = false;  // the completion event
  bool downloadStarted = false;
  bool statusUpdated = false;
  std::unique_ptr<BodyDecryptor> streamDecryptor;
  std::shared_ptr<rtc::DataChannel> channel;

  // What the completion notice needs, and the notice once started.
  std::string baseURL;
  std::string peerId;
  net::Headers headers;
  std::thread completionTask;
  std::future<void> completionDone;
};

}  // namespace qbm::download
