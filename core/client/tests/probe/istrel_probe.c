/* A C program over the client-core library, built once against each flavour (Istrel_32 and
 * Istrel_64), for tests that call the library from processes of their own:
 *
 *   istrel_probe sync          NorvHalvrin_Synchronize
 *   istrel_probe agent         NorvHalvrin_GetAgentId, "[id]" on stdout when it gave 0
 *   istrel_probe agent-null    NorvHalvrin_GetAgentId with a null out argument
 *   istrel_probe logged-in     NorvHalvrin_IsSystemLoggedIn, its value on stdout, exit 0
 *   istrel_probe kinward       NorvHalvrin_SetKinwardInitialized
 *   istrel_probe threads N     N threads at once ask for the agent id and the logged-in state;
 *                              the exit code is the first result that is not 0, 101 when two
 *                              threads got different answers; "[id] value" on stdout
 *
 * The exit code is the library's result; 100 for a bad command line. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "istrel/halvrin_api.h"

enum { kMaxText = 512, kMaxThreads = 256 };

struct Call {
  int result;
  int loggedIn;
  char agent[kMaxText];
};

static struct Call g_calls[kMaxThreads];

static void* AskBoth(void* argument) {
  struct Call* call = &g_calls[(size_t)argument];
  char* agent = NULL;
  call->result = NorvHalvrin_GetAgentId(&agent);
  if (call->result == 0) {
    snprintf(call->agent, sizeof call->agent, "%s", agent);
    NorvHalvrin_FreeString(agent);
  }
  call->loggedIn = NorvHalvrin_IsSystemLoggedIn();
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  NorvHalvrin_DelayLoad();
  if (strcmp(argv[1], "sync") == 0) return NorvHalvrin_Synchronize();
  if (strcmp(argv[1], "kinward") == 0) return NorvHalvrin_SetKinwardInitialized();
  if (strcmp(argv[1], "agent-null") == 0) return NorvHalvrin_GetAgentId(NULL);
  if (strcmp(argv[1], "logged-in") == 0) {
    printf("%d\n", NorvHalvrin_IsSystemLoggedIn());
    return 0;
  }
  if (strcmp(argv[1], "agent") == 0) {
    char* agent = NULL;
    int result = NorvHalvrin_GetAgentId(&agent);
    if (result == 0) {
      if (agent == NULL) return 102;
      printf("[%s]\n", agent);
      NorvHalvrin_FreeString(agent);
    }
    return result;
  }
  if (strcmp(argv[1], "threads") == 0 && argc >= 3) {
    pthread_t threads[kMaxThreads];
    size_t count = (size_t)atoi(argv[2]);
    size_t i;
    if (count == 0 || count > kMaxThreads) return 100;
    for (i = 0; i < count; ++i)
      if (pthread_create(&threads[i], NULL, AskBoth, (void*)i) != 0) return 100;
    for (i = 0; i < count; ++i) pthread_join(threads[i], NULL);
    for (i = 0; i < count; ++i) {
      if (g_calls[i].result != 0) return g_calls[i].result;
      if (strcmp(g_calls[i].agent, g_calls[0].agent) != 0) return 101;
      if (g_calls[i].loggedIn != g_calls[0].loggedIn) return 101;
    }
    printf("[%s] %d\n", g_calls[0].agent, g_calls[0].loggedIn);
    return 0;
  }
  return 100;
}
