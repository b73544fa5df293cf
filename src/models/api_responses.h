// The record-shaped replies of the local API. Their fields are written in declaration order;
// the map-shaped replies are built where they are sent.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "models/command.h"
#include "models/scheduled_task.h"

namespace quobex::models {

struct CommandsResponse {
  bool success = false;
  // Filled by the sender; nothing here ties it to the size of commands.
  int64_t count = 0;
  std::vector<Command> commands;  // null when nothing is enabled
};

// Lies in the struct's own namespace so that argument-dependent lookup finds it through the tag's
// type. A member missing from this list is not written.
constexpr auto jsonFields(std::type_identity<CommandsResponse>) {
  using json::Emit;
  using json::field;
  using R = CommandsResponse;
  return std::tuple{
      field("success", &R::success),
      field("count", &R::count),
      field("commands", &R::commands, Emit::NullIfEmpty),
  };
}

// The reply to a run of one saved item; the state and the run's ID stay empty when there is none
// to tell.
struct RunResponse {
  bool success = false;
  std::string id;
  std::string command;  // the item's name
  std::string executionState;
  std::string runId;
  std::string output;
  std::string error;  // never filled by the run endpoints
};

// The output is written even when empty, so a reader can rely on the key, while the fields marked
// NotEmpty are left out. A default record gives just success, command and output.
constexpr auto jsonFields(std::type_identity<RunResponse>) {
  using json::Emit;
  using json::field;
  using R = RunResponse;
  return std::tuple{
      field("success", &R::success),
      field("id", &R::id, Emit::NotEmpty),
      field("command", &R::command),
      field("executionState", &R::executionState, Emit::NotEmpty),
      field("runId", &R::runId, Emit::NotEmpty),
      field("output", &R::output),
      field("error", &R::error, Emit::NotEmpty),
  };
}

struct ScheduledTaskListAPIResponse {
  bool success = false;
  int64_t count = 0;
  std::vector<ScheduledTask> schedules;  // [] when there is no task
};

// The list carries no Emit choice, so an empty one is written as [] and not as null, unlike the
// commands above.
constexpr auto jsonFields(std::type_identity<ScheduledTaskListAPIResponse>) {
  using json::field;
  using R = ScheduledTaskListAPIResponse;
  return std::tuple{
      field("success", &R::success),
      field("count", &R::count),
      field("schedules", &R::schedules),
  };
}

// One shape for replies with a task, with a run's result or with an error; the sender fills what
// applies.
struct ScheduledTaskAPIResponse {
  bool success = false;
  std::optional<ScheduledTask> task;
  std::string executionState;
  std::string output;
  std::string errorCode;
  std::string message;
  std::string error;
};

// Only success is unconditional: a default record encodes as {"success":false}. Here an empty
// output is left out too, unlike in RunResponse.
constexpr auto jsonFields(std::type_identity<ScheduledTaskAPIResponse>) {
  using json::Emit;
  using json::field;
  using R = ScheduledTaskAPIResponse;
  return std::tuple{
      field("success", &R::success),
      field("task", &R::task, Emit::NotEmpty),
      field("executionState", &R::executionState, Emit::NotEmpty),
      field("output", &R::output, Emit::NotEmpty),
      field("errorCode", &R::errorCode, Emit::NotEmpty),
      field("message", &R::message, Emit::NotEmpty),
      field("error", &R::error, Emit::NotEmpty),
  };
}

}  // namespace quobex::models
