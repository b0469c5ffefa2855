// norvui: drives a dialog of the desktop programs over its driver channel (while the machine's
// ui_control=1 lets the dialogs serve one): lists its controls, clicks, types, presses keys,
// moves the pointer and grabs the window as PNG.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bexlo/bexlo.h"
#include "norvui/driver_protocol.h"

namespace {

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

bool ParseId(const char* text, int* id) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 0xFFFF) return false;
  *id = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string channel;
  std::string pid;
  std::string templateId = "200";
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return Usage(stdout);
    if (args[i] == "--channel" && i + 1 < args.size()) {
      channel = args[++i];
    } else if (args[i] == "--pid" && i + 1 < args.size()) {
      pid = args[++i];
    } else if (args[i] == "--template" && i + 1 < args.size()) {
      templateId = args[++i];
    } else {
      break;
    }
  }
  if (channel.empty() && !pid.empty()) channel = "NORVUI_DIALOG_" + pid + "_" + templateId;
  if (channel.empty() || i >= args.size()) return Usage(stderr);
  const std::string command = args[i++];
  const std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  NorvUI::DriverRequest request;
  std::string grabFile;
  auto id = [&](size_t at) {
    if (at >= rest.size() || !ParseId(rest[at].c_str(), &request.id)) {
      std::fprintf(stderr, "norvui: %s needs a control id\n", command.c_str());
      return false;
    }
    return true;
  };
  if (command == "list" && rest.empty()) {
    request.command = NorvUI::DriverCommand::kList;
  } else if (command == "click" && rest.size() == 1) {
    request.command = NorvUI::DriverCommand::kClick;
    if (!id(0)) return 2;
  } else if (command == "type" && rest.size() == 2) {
    request.command = NorvUI::DriverCommand::kType;
    if (!id(0)) return 2;
    request.text = rest[1];
  } else if (command == "key" && (rest.size() == 1 || rest.size() == 2)) {
    request.command = NorvUI::DriverCommand::kKey;
    request.key = rest[0];
    if (rest.size() == 2 && !id(1)) return 2;
  } else if ((command == "hover" || command == "leave") && rest.size() == 1) {
    request.command =
        command == "hover" ? NorvUI::DriverCommand::kHover : NorvUI::DriverCommand::kLeave;
    if (!id(0)) return 2;
  } else if (command == "close" && rest.empty()) {
    request.command = NorvUI::DriverCommand::kClose;
  } else if (command == "grab" && (rest.size() == 1 || rest.size() == 2)) {
    request.command = NorvUI::DriverCommand::kGrab;
    grabFile = rest[0];
    if (rest.size() == 2 && !id(1)) return 2;
  } else {
    std::fprintf(stderr, "norvui: unknown command or wrong arguments: %s\n", command.c_str());
    return Usage(stderr);
  }
  const std::string payload = NorvUI::EncodeDriverRequest(request);
  HANDLE reply = nullptr;
  BexloCreateMessage(&reply);
  BexloSendOptions options{sizeof(BexloSendOptions), 20000, nullptr, nullptr, nullptr, 0};
  const int sent =
      BexloSend(channel.c_str(), BEXLO_SCOPE_USER_SESSION, static_cast<unsigned>(request.command),
                payload.data(), payload.size(), reply, &options);
  if (sent != 0) {
    BexloDeleteMessage(reply);
    std::fprintf(stderr, "norvui: the dialog's channel %s did not answer (%d)\n", channel.c_str(),
                 sent);
    return 3;
  }
  const int code = BexloMessageGetReturnCode(reply);
  size_t length = 0;
  const auto* bytes = static_cast<const char*>(BexloMessageGetResponse(reply, &length));
  const std::string response(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  BexloDeleteMessage(reply);
  if (code != NorvUI::kDriverOk) {
    std::fprintf(stderr, "norvui: refused (%d): %s\n", code, response.c_str());
    return 1;
  }
  if (!grabFile.empty()) {
    std::ofstream out(grabFile, std::ios::binary | std::ios::trunc);
    out.write(response.data(), static_cast<std::streamsize>(response.size()));
    if (!out) {
      std::fprintf(stderr, "norvui: cannot write %s\n", grabFile.c_str());
      return 1;
    }
    return 0;
  }
  if (!response.empty()) std::printf("%s\n", response.c_str());
  return 0;
}
