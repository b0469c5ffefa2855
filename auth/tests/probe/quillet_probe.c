/* A C program over the client-authentication library, built once against each flavour (Quillet_32
 * and Quillet_64), for tests that call the library from processes of their own:
 *
 *   quillet_probe login SID UUID PASSWORD [CHILD]   TolmClientAuth_Login
 *   quillet_probe token SID                         TolmClientAuth_GetBearerToken, token on stdout
 *   quillet_probe uuid SID                          TolmClientAuth_GetUuid, uuid on stdout
 *   quillet_probe child SID                         TolmClientAuth_IsChild, flag on stdout
 *   quillet_probe refresh SID                       TolmClientAuth_RefreshToken
 *   quillet_probe threads N SID                     N threads at once ask for the token; the exit
 *                                                   code is the first result that is not 0
 *
 * SID "-" passes a null SID (the caller's own account). The exit code is the library's result;
 * 100 for a bad command line. Texts are ASCII here. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillet/client_auth.h"

enum { kMaxText = 512, kMaxThreads = 256 };

static char16_t* Widen(const char* text, char16_t* out) {
  size_t i = 0;
  if (strcmp(text, "-") == 0) return NULL;
  for (; text[i] != 0 && i + 1 < kMaxText; ++i) out[i] = (unsigned char)text[i];
  out[i] = 0;
  return out;
}

static void PrintText(const char16_t* text) {
  for (; *text != 0; ++text) putchar(*text < 128 ? (int)*text : '?');
  putchar('\n');
}

static const char16_t* g_sid;
static int g_results[kMaxThreads];
static char16_t g_tokens[kMaxThreads][kMaxText];

static void* AskForToken(void* argument) {
  size_t index = (size_t)argument;
  char16_t* token = NULL;
  g_results[index] = TolmClientAuth_GetBearerToken(g_sid, &token);
  if (g_results[index] == 0) {
    size_t i = 0;
    for (; token[i] != 0 && i + 1 < kMaxText; ++i) g_tokens[index][i] = token[i];
    g_tokens[index][i] = 0;
    TolmClientAuth_FreeString(token);
  }
  return NULL;
}

int main(int argc, char** argv) {
  char16_t sid[kMaxText], a[kMaxText], b[kMaxText];
  char16_t* text = NULL;
  int result = 0;
  if (argc < 3) return 100;
  TolmClientAuth_DelayLoadInitialize();
  if (strcmp(argv[1], "login") == 0 && argc >= 5) {
    return TolmClientAuth_Login(Widen(argv[2], sid), Widen(argv[3], a), Widen(argv[4], b),
                                argc > 5 ? atoi(argv[5]) : 0);
  }
  if (strcmp(argv[1], "token") == 0 || strcmp(argv[1], "uuid") == 0) {
    result = argv[1][0] == 't' ? TolmClientAuth_GetBearerToken(Widen(argv[2], sid), &text)
                               : TolmClientAuth_GetUuid(Widen(argv[2], sid), &text);
    if (result == 0) {
      PrintText(text);
      TolmClientAuth_FreeString(text);
    }
    return result;
  }
  if (strcmp(argv[1], "child") == 0) {
    int child = -1;
    result = TolmClientAuth_IsChild(Widen(argv[2], sid), &child);
    printf("%d\n", child);
    return result;
  }
  if (strcmp(argv[1], "refresh") == 0) return TolmClientAuth_RefreshToken(Widen(argv[2], sid));
  if (strcmp(argv[1], "threads") == 0 && argc >= 4) {
    pthread_t threads[kMaxThreads];
    size_t count = (size_t)atoi(argv[2]);
    size_t i;
    if (count == 0 || count > kMaxThreads) return 100;
    g_sid = Widen(argv[3], sid);
    for (i = 0; i < count; ++i)
      if (pthread_create(&threads[i], NULL, AskForToken, (void*)i) != 0) return 100;
    for (i = 0; i < count; ++i) pthread_join(threads[i], NULL);
    for (i = 0; i < count; ++i) {
      if (g_results[i] != 0) return g_results[i];
      if (memcmp(g_tokens[i], g_tokens[0], sizeof g_tokens[0]) != 0) return 101;
    }
    PrintText(g_tokens[0]);
    return 0;
  }
  return 100;
}
