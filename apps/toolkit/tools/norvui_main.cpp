// norvui: drives a dialog of the desktop programs over its driver channel (while the machine's
// ui_control=1 lets the dialogs serve one): lists its controls, clicks, types, presses keys,
// moves the pointer and grabs the window as PNG.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bexlo/bexlo.h"
#include "norvui/driver_protocol.h"
#include "norvui_arguments.h"

namespace {

// The stream also picks the exit code: help that was asked for goes to stdout and gives 0, a
// command line error goes to stderr and gives 2.
int Usage(FILE* to) {
  std::fputs(
      "usage: norvui (--channel NAME | --pid PID [--template ID]) COMMAND\n"
      "Drives a dialog in this session (TOLM_SESSION_ID) over its channel\n"
      "NORVUI_DIALOG_<pid>_<template id> (template 200 unless given).\n"
      "commands:\n"
      "  list                 the controls as JSON (text, state, geometry)\n"
      "  click ID             a left click on the control\n"
      "  type ID TEXT         types the text into the control\n"
      "  key KEY [ID]         presses a key (Tab, Shift+Tab, Return, Escape, Space, a letter)\n"
      "  hover ID | leave ID  the pointer moves over the control or leaves it\n"
      "  close                the window's close box\n"
      "  grab FILE [ID]       writes the dialog (or the control) as PNG to FILE\n",
      to);
  return to == stdout ? 0 : 2;
}

}  // namespace

// Exit codes: 0 done, 1 refused by the dialog or file not written, 2 wrong command line, 3 send
// failed. Parsing comes first, so a wrong command line sends nothing.
int main(int argc, char** argv) {
  norvui_tool::Command command;
  std::string error;
  switch (norvui_tool::ParseArguments(argc, argv, &command, &error)) {
    case norvui_tool::Parsed::kHelp:
      return Usage(stdout);
    case norvui_tool::Parsed::kUsage:
      // The error is empty when the channel or the verb is missing; the usage then stands alone.
      if (!error.empty()) std::fprintf(stderr, "norvui: %s\n", error.c_str());
      return Usage(stderr);
    case norvui_tool::Parsed::kBad:
      std::fprintf(stderr, "norvui: %s\n", error.c_str());
      return 2;
    case norvui_tool::Parsed::kRun:
      break;
  }
  const NorvUI::DriverRequest& request = command.request;
  const std::string& channel = command.channel;
  const std::string& grabFile = command.grabFile;
  const std::string& payload = command.payload;
  HANDLE reply = nullptr;
  BexloCreateMessage(&reply);
  BexloSendOptions options{sizeof(BexloSendOptions), 20000, nullptr, nullptr, nullptr, 0};
  // The command's number goes out as the message type, beside the payload that holds the encoded
  // request.
  const int sent =
      BexloSend(channel.c_str(), BEXLO_SCOPE_USER_SESSION, static_cast<unsigned>(request.command),
                payload.data(), payload.size(), reply, &options);
  if (sent != 0) {
    BexloDeleteMessage(reply);
    std::fprintf(stderr, "norvui: the dialog's channel %s did not answer (%d)\n", channel.c_str(),
                 sent);
    return 3;
  }
  // A successful send only means that an answer came; the return code says whether the dialog
  // carried the command out.
  const int code = BexloMessageGetReturnCode(reply);
  size_t length = 0;
  const auto* bytes = static_cast<const char*>(BexloMessageGetResponse(reply, &length));
  // Copied before the message is deleted, because the code below still needs the bytes. A null
  // pointer becomes an empty string.
  const std::string response(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  BexloDeleteMessage(reply);
  // Tested before the grab file is opened, so a refusal does not truncate an existing file.
  if (code != NorvUI::kDriverOk) {
    std::fprintf(stderr, "norvui: refused (%d): %s\n", code, response.c_str());
    return 1;
  }
  if (!grabFile.empty()) {
    // Binary mode and the explicit length keep the image bytes unchanged, zero bytes included.
    std::ofstream out(grabFile, std::ios::binary | std::ios::trunc);
    out.write(response.data(), static_cast<std::streamsize>(response.size()));
    // A failed open shows up here too, as the stream then stays in its failed state.
    if (!out) {
      std::fprintf(stderr, "norvui: cannot write %s\n", grabFile.c_str());
      return 1;
    }
    return 0;
  }
  if (!response.empty()) std::printf("%s\n", response.c_str());
  return 0;
}
