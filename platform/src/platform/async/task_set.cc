/*
 * Turns the exception that ended a task into a TaskError by rethrowing it and matching its type.
 */
#include "platform/async/task_set.h"

namespace kiv::platform {

TaskError task_error_from(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    // Other system errors count as failures, not cancellations.
    if (se.code() == asio::error::operation_aborted) return {true, "task was cancelled"};
    return {false, se.what()};
  } catch (const std::exception& ex) {
    return {false, ex.what()};
  } catch (...) {
    return {false, "task ended with an unknown exception"};
  }
}

}  // namespace kiv::platform
