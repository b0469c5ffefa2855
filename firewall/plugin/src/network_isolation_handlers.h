// NetworkIsolationHandlers: the programs other components register to run when the computer
// enters or leaves network isolation. This build starts no program: it logs and counts each run
// the applier asks for, so that the applier's transitions can be seen.
// Thread-safe; the applier runs it on its settings-change thread.
#pragma once

class NetworkIsolationHandlers {
 public:
  NetworkIsolationHandlers() = default;
  virtual ~NetworkIsolationHandlers() = default;

  // Runs every registered handler (logged as "Executing network isolation handlers").
  virtual void executeAll();

  // Runs of executeAll in this process so far, by every object.
  static int executeAllCountForTesting();
};
