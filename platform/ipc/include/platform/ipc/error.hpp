#pragma once
// Errors of the inter-process layer.

#include <stdexcept>
#include <string>

namespace platform::ipc {

// Any failure of a queue, shared page, frame block or worker process operation.
struct IpcError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A take without waiting (or a timed take) found no complete packet.
struct Empty : IpcError {
  Empty() : IpcError("queue is empty") {}
};

// The queue was closed in this process, or its other side has gone for good.
struct Closed : IpcError {
  using IpcError::IpcError;
};

// Throws IpcError with the text of errno: "<what>: <strerror>".
[[noreturn]] void throw_errno(const std::string& what);
[[noreturn]] void throw_errno(const std::string& what, int err);

}  // namespace platform::ipc
