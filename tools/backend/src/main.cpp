// backend: the local back-end simulator. Serves the back end's client interface over HTTPS on
// 127.0.0.1 with scripted faults, and can enter its certificate into the machine root.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "simulator.h"

namespace {

// Printed by --help. The adjacent literals join into one string, so each output line needs its own
// \n, and a piece without one runs on into the next. The text repeats the options read in main and
// the items ParseLine accepts, so a change to either has to be made here too.
const char kUsage[] =
    "backend: the local back-end simulator over HTTPS on 127.0.0.1: the management back end's\n"
    "settings and node resources, the token endpoint, push, ingestion, the update service, a\n"
    "download area and the component packs.\n"
    "\n"
    "usage: backend --data DIR [--port N] [--token TOKEN] [--faults FILE] [--install]\n"
    "               [--client-auth] [--open-accounts] [--issued-tokens] [--downloads DIR]\n"
    "       backend --help\n"
    "\n"
    "  --data DIR     data folder: certificate and key, state.json (documents, entity tags,\n"
    "                 node records, the expected token), requests.jsonl (every request),\n"
    "                 control-key, and port (written once listening); kept across restarts\n"
    "  --port N       port to listen on (default: any free port)\n"
    "  --token TOKEN  bearer token to expect from now on (default: the stored one; none\n"
    "                 stored: any bearer token is accepted)\n"
    "  --faults FILE  fault script to load at start (see below)\n"
    "  --install      enter the certificate into the machine root ($TOLM_ROOT) as the pinned\n"
    "                 certificate and a trusted root, and write the product \"vessa\"'s\n"
    "                 late-bound base file, which points the store at this simulator\n"
    "  --client-auth  serve \"CLIENT_AUTH_SERVICE\" on the machine root, handing every account\n"
    "                 the expected token (a stand-in until the product has that service)\n"
    "  --open-accounts  the token endpoint makes an unknown client uuid an account on its first\n"
    "                 login (default: unknown uuids are refused with 403 BadCredentials)\n"
    "  --issued-tokens  the settings and node resources accept only bearer tokens that the token\n"
    "                 endpoint issued and that have not expired (instead of --token)\n"
    "  --downloads DIR  the folder served under /downloads/ (default: DIR/downloads of --data)\n"
    "\n"
    "Fault script, one rule per line ('#' starts a comment):\n"
    "  ENDPOINT [times=N] [status=CODE] [delay=MS] [hold=MS] [close] [wrong-cert] [no-etag]\n"
    "           [header=NAME:VALUE]... [body-size=BYTES] [body=TEXT TO THE END OF THE LINE]\n"
    "  ENDPOINT: settings.get, settings.patch, node.patch, dumra.token, push.register,\n"
    "            push.poll, push.ack, pelmo.ingest, update.spi, downloads.head,\n"
    "            downloads.get, diagnostics.upload, diagnostics.custom, or * for all.\n"
    "\n"
    "Control interface (HTTPS, header X-Sim-Control: contents of DIR/control-key):\n"
    "  POST /_sim/faults (script)   DELETE /_sim/faults   GET /_sim/faults\n"
    "  GET /_sim/requests[?since=N] PUT /_sim/token (token text)   GET /_sim/state\n"
    "  GET /_sim/health (port, requests in flight)\n"
    "  PUT|GET /_sim/products/P/settings (base document)   DELETE /_sim/products/P/node\n"
    "  POST /_sim/products/P/orders ({\"action\": text, \"params\": value})   GET the same\n"
    "  PUT /_sim/products/P/orders/raw/MEMBER (any JSON: a pending member as it is)\n"
    "  PUT /_sim/downloads/faults/PATH (JSON: head_status, status, no_last_modified, "
    "ignore_range,\n"
    "      content_range_start, cut_after, stall_after, stall_ms, rate, times)\n"
    "  DELETE /_sim/downloads/faults\n"
    "  PUT /_sim/client-auth/accounts/UUID ({\"password\": text, \"revoked\": bool})\n"
    "  DELETE /_sim/client-auth/accounts/UUID   PUT /_sim/client-auth/expires-in (seconds)\n"
    "  GET /_sim/client-auth (accounts, issued tokens, lifetime)\n"
    "  POST /_sim/push/messages/PNSID ({\"payload\", \"alg\": RS256|none|bad-signature|HS256|\n"
    "       malformed, \"message_id\"})   PUT /_sim/push/key (PEM private key for RS256)\n"
    "  PUT /_sim/push/lifetime (JSON value)   PUT /_sim/push/hold-ms (ms)\n"
    "  DELETE /_sim/push/tokens/TOKEN   GET /_sim/push (devices, tokens, queued messages)\n"
    "  PUT /_sim/pelmo/apikeys/TOPIC (the topic's anonymous key; empty body removes it)\n"
    "  PUT /_sim/update/documents/OP/PROD[/GROUP] (JSON object: the update document answered\n"
    "      for operator OP, product PROD, provisioning group GROUP)   GET /_sim/update\n"
    "  PUT /_sim/packs/TYPE[/LANG] (the pack's bytes, served as\n"
    "      /downloads/packs/TYPE[/LANG]/TYPE.zip)   GET /_sim/packs (the packs put so far)\n"
    "\n"
    "Environment: TOLM_ROOT names the machine root that --install writes to.\n";

// Reports a bad command line or an unusable fault script and returns exit code 2, so that main can
// write "return Fail(...)". Exceptions end with 1 instead.
int Fail(const std::string& text) {
  std::cerr << "backend: " << text << "\n";
  return 2;
}

}  // namespace

// Reads the options, builds the simulator, registers the services, loads the faults, starts, and
// then sleeps until a stop signal arrives.
int main(int argc, char** argv) {
  // SIGINT and SIGTERM end the simulator; blocked before any thread starts, taken by sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // New threads inherit this mask. Without it a signal could reach some thread with its default
  // action and end the process before the stop calls at the end of main run.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  backend::Options options;
  std::string faultsFile;
  bool install = false;
  bool clientAuth = false;
  bool openAccounts = false;
  bool issuedTokens = false;
  std::filesystem::path downloads;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the word after the current option and moves i onto it, so the loop does not read it
    // again as an option. Returns null when the option is the last word, and the callers test for
    // that.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--data") {
      const char* v = value("--data");
      if (v == nullptr) return Fail("--data needs a folder");
      options.dataFolder = v;
    } else if (arg == "--port") {
      const char* v = value("--port");
      char* end = nullptr;
      // A missing value becomes -1 and leaves end null, so the test below has to check v before it
      // reads *end. A number too large for long comes back as the largest long and fails the range
      // test.
      long port = v == nullptr ? -1 : std::strtol(v, &end, 10);
      if (v == nullptr || *end != '\0' || port < 0 || port > 65535)
        return Fail("--port needs a number from 0 to 65535");
      options.port = static_cast<int>(port);
    } else if (arg == "--token") {
      const char* v = value("--token");
      // The ingestion service reads an empty expected token as none being set, so an empty one
      // given here could not act as a token to match.
      if (v == nullptr || *v == '\0') return Fail("--token needs a non-empty token");
      options.token = v;
    } else if (arg == "--faults") {
      const char* v = value("--faults");
      if (v == nullptr) return Fail("--faults needs a file");
      // Only the path is kept here; the file is read once the simulator exists to take its rules.
      faultsFile = v;
    } else if (arg == "--install") {
      install = true;
    } else if (arg == "--client-auth") {
      clientAuth = true;
    } else if (arg == "--open-accounts") {
      openAccounts = true;
    } else if (arg == "--issued-tokens") {
      issuedTokens = true;
    } else if (arg == "--downloads") {
      const char* v = value("--downloads");
      if (v == nullptr) return Fail("--downloads needs a folder");
      downloads = v;
    } else {
      return Fail("unknown argument '" + arg + "' (backend --help shows the usage)");
    }
  }
  // Tested after the loop, so --data may stand anywhere among the options. An empty folder name is
  // refused as well.
  if (options.dataFolder.empty()) return Fail("--data DIR is required (backend --help)");
  // The install steps below report failure by throwing, for example when a registry key cannot be
  // created; the catch turns that into one message and exit code 1.
  try {
    // Has to outlive its services: the ingestion handlers, for one, keep a reference to it.
    backend::Simulator sim(options);
    backend::AddSettingsService(sim);
    backend::AddRemoteActionOrders(sim);
    backend::AddTokenService(sim, openAccounts, issuedTokens);
    backend::AddUpdateService(sim);
    // The download area, the pack service and the terms document below all work out the same
    // folder: the one from --downloads, else "downloads" in the data folder. Change the rule in
    // all three places together.
    backend::AddDownloadArea(sim, downloads.empty() ? options.dataFolder / "downloads" : downloads);
    backend::AddPackService(sim, downloads.empty() ? options.dataFolder / "downloads" : downloads);
    backend::AddPushService(sim);
    backend::AddIngestionService(sim);
    backend::AddUploadService(sim);
    // Loaded before Start, so the first request already meets the rules, and a bad script ends the
    // program before it has started serving.
    if (!faultsFile.empty()) {
      std::ifstream in(faultsFile, std::ios::binary);
      if (!in) return Fail("cannot read the fault script " + faultsFile);
      std::ostringstream text;
      text << in.rdbuf();
      std::string error;
      if (!sim.AddFaults(text.str(), error)) return Fail(faultsFile + ": " + error);
    }
    sim.Start();
    // Comes before the install step because InstallLatebound throws unless the state holds a
    // document object for "vessa".
    backend::SeedSettings(sim);
    {
      // The end-user terms' version document that the default document names, unless the data
      // folder has one of its own.
      const std::filesystem::path terms =
          (downloads.empty() ? options.dataFolder / "downloads" : downloads) / "terms";
      // The error_code overloads do not throw, so a folder that cannot be made does not stop the
      // simulator over this one document.
      std::error_code ignored;
      std::filesystem::create_directories(terms, ignored);
      if (!std::filesystem::exists(terms / "version.json", ignored))
        std::ofstream(terms / "version.json") << "{\"version\":\"1.0\"}\n";
    }
    if (install) {
      // Runs first, so if the certificate cannot be entered the exception leaves the late-bound
      // file and its registry value unwritten.
      sim.InstallIntoMachine();
      backend::InstallLatebound(sim);
    }
    if (clientAuth) backend::StartClientAuthStandIn(sim);
    // Comes after seeding, installing and the client-auth start, so whoever waits for the
    // announcement finds them done.
    sim.AnnounceReady();
    // Asks the simulator for the port rather than using options.port, since the default is any
    // free port. std::endl flushes, so a program reading the output through a pipe sees the line
    // at once.
    std::cout << "backend: listening on https://127.0.0.1:" << sim.Port() << " (data "
              << options.dataFolder.string() << ")" << std::endl;
    int signal = 0;
    // Holds the main thread here. A signal that came during start-up has stayed pending because of
    // the mask, and ends this wait at once.
    sigwait(&stopSignals, &signal);
    // Called whether or not --client-auth was given. Both helpers stop while sim still exists, and
    // the simulator itself stops last.
    backend::StopClientAuthStandIn();
    backend::StopPushService();
    sim.Stop();
  } catch (const std::exception& e) {
    // sim is already destroyed by this point, as it was declared inside the try block, so nothing
    // here may use it.
    std::cerr << "backend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
