#pragma once
// The error reporter's way out of the process: one libcurl POST per report, with short
// time-outs; honours the usual proxy variables. The program installs it with
// kernel::setReportTransportFactory.
//
// Logs nothing: a report about its own failure would report itself. Thread-safety: one
// transport belongs to the reporter's sending thread.

#include <memory>

#include "kernel/ErrorReporter.h"

namespace qbm::net {

std::unique_ptr<kernel::ReportTransport> makeReportTransport();

}  // namespace qbm::net
