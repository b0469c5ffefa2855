/* The settings client library called from C, as the product's C callers do: each function runs
 * one scenario against whatever store the test has started and returns the number of checks that
 * failed, printing each failure on stderr. */
#include "keltra_c_calls.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "keltra/zendra_api.h"

/* Failed checks of the running scenario. Begin clears it, CHECK adds to it, and the static helpers
   called by KeltraCEveryExport keep adding to the same count. It has no lock, so only the thread
   that runs the scenario may use CHECK; ThreadBody keeps a count of its own instead. */
static int g_failures;

/* A failed check is printed and counted but does not leave the function, so later checks still
   run. Code that cannot go on without a handle has to test for that itself. The do-while makes the
   macro one statement, and the condition is evaluated exactly once, which matters because most
   checks contain the call under test. */
#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++g_failures;                                                                 \
    }                                                                               \
  } while (0)

/* Counts UTF-16 code units up to the terminator, not characters: U+1F600 counts as two. The text
   must not be null; Equal16 sees to that before it calls. */
static size_t Length16(const char16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

/* A null text equals only another null text, so a missing string never passes for an empty one.
   The lengths are compared first, which keeps memcmp from reading past the end of the shorter
   text. */
static int Equal16(const char16_t* a, const char16_t* b) {
  if (a == NULL || b == NULL) return a == b;
  size_t n = Length16(a);
  return n == Length16(b) && memcmp(a, b, n * sizeof(char16_t)) == 0;
}

/* A scenario that calls another one must save its own count first, because the inner call starts
   again from zero here. */
static int Begin(void) {
  g_failures = 0;
  return 0;
}

/* Opens the hive with the fixed first and third arguments that the scenarios share. An empty hive
   means the caller's own account, while a null one is refused with 2. The caller closes the
   handle. */
TolmZendraHandle KeltraCOpen(const char16_t* hive, int* error) {
  return TolmZendra_OpenHandle(u"vessa", hive, u"t", error);
}

/* The argument rules of the open function, the error texts and the delay-load entry. */
int KeltraCOpenRules(void) {
  Begin();
  int error = -1;
  /* Nothing is checked here: the call only has to return, before any handle has been opened. */
  TolmZendra_DelayLoadInitialize();
  CHECK(TolmZendra_OpenHandle(u"", u"", u"t", &error) == NULL && error == 2);
  CHECK(TolmZendra_OpenHandle(NULL, u"", u"t", &error) == NULL && error == 2);
  CHECK(TolmZendra_OpenHandle(u"vessa", NULL, u"t", &error) == NULL && error == 2);
  CHECK(TolmZendra_OpenHandle(u"vessa", u"", u"", &error) == NULL && error == 2);
  /* Two things at once: a null third argument is refused, and the refusal must not write through
     the null error pointer. */
  CHECK(TolmZendra_OpenHandle(u"vessa", u"", NULL, NULL) == NULL);
  CHECK(TolmZendra_OpenElevatedHandle(u"", u"", u"t", &error) == NULL && error == 2);
  CHECK(Equal16(TolmZendra_ErrorAsString(0), u"Success"));
  CHECK(Equal16(TolmZendra_ErrorAsString(3), u"ServerUnreachable"));
  CHECK(Equal16(TolmZendra_ErrorAsString(14), u"SchemaViolation"));
  /* 4 and 20 lie beyond the codes that have a text here. 20 is nevertheless a code the elevated
     open can give, for a declined prompt, so "Unknown" does not mean that a code is never
     returned. */
  CHECK(Equal16(TolmZendra_ErrorAsString(4), u"Unknown"));
  CHECK(Equal16(TolmZendra_ErrorAsString(20), u"Unknown"));
  CHECK(Equal16(TolmZendra_ErrorAsString(-1), u"Unknown"));
  return g_failures;
}

/* Every handle export with a handle that is null or no handle at all (closed, an object, an
 * enumeration or stray memory): 2, the default or the fallback, nothing freed, nothing followed. */
int KeltraCBadHandle(TolmZendraHandle handle) {
  /* This clears the count of whoever calls, so KeltraCEveryExport saves its failures before it
     comes here. */
  Begin();
  int error = -1;
  CHECK(TolmZendra_GetBool(handle, u"a", true, &error) == true && error == 2);
  /* Set back to -1 so that the next check proves the export wrote 2 itself and did not just leave
     the 2 of the call before. */
  error = -1;
  CHECK(TolmZendra_GetInt64(handle, u"a", -7, &error) == -7 && error == 2);
  error = -1;
  CHECK(TolmZendra_GetInt32(handle, u"a", 9, &error) == 9 && error == 2);
  /* Even the default comes back as a string that the caller has to free, not as the pointer that
     was passed in. */
  char16_t* text = TolmZendra_GetString(handle, u"a", u"d", &error);
  CHECK(Equal16(text, u"d") && error == 2);
  TolmZendra_FreeString(text);
  /* With a null default there is no string to copy, so the result is null and nothing is left to
     free. */
  CHECK(TolmZendra_GetString(handle, u"a", NULL, &error) == NULL && error == 2);
  char* utf8 = TolmZendra_GetStringUtf8(handle, u"a", "d", &error);
  CHECK(utf8 != NULL && strcmp(utf8, "d") == 0 && error == 2);
  TolmZendra_FreeString(utf8);
  text = TolmZendra_GetObjectAsString(handle, u"a", &error);
  CHECK(Equal16(text, u"{}") && error == 2);
  TolmZendra_FreeString(text);
  utf8 = TolmZendra_GetObjectAsStringUtf8(handle, u"a", &error);
  CHECK(utf8 != NULL && strcmp(utf8, "{}") == 0 && error == 2);
  TolmZendra_FreeString(utf8);
  error = -1;
  CHECK(TolmZendra_GetType(handle, u"a", &error) == 0 && error == 2);
  error = -1;
  CHECK(TolmZendra_GetConstraints(handle, u"a", &error) == 0 && error == 2);
  /* Starts at -1 so that the 0 expected below shows that the export cleared the flags on failure. */
  int constraints = -1;
  error = -1;
  CHECK(TolmZendra_GetBoolAndConstraints(handle, u"a", true, &constraints, &error) == true &&
        error == 2 && constraints == 0);
  constraints = -1;
  CHECK(TolmZendra_GetInt32AndConstraints(handle, u"a", 9, &constraints, &error) == 9 &&
        error == 2 && constraints == 0);
  text = TolmZendra_GetStringAndConstraints(handle, u"a", u"d", &constraints, &error);
  CHECK(Equal16(text, u"d") && error == 2 && constraints == 0);
  TolmZendra_FreeString(text);
  text = TolmZendra_GetObjectAsStringAndConstraints(handle, u"a", &constraints, &error);
  CHECK(Equal16(text, u"{}") && error == 2 && constraints == 0);
  TolmZendra_FreeString(text);
  CHECK(TolmZendra_SetBool(handle, u"a", true) == 2);
  CHECK(TolmZendra_SetInt64(handle, u"a", 1) == 2);
  CHECK(TolmZendra_SetInt32(handle, u"a", 1) == 2);
  CHECK(TolmZendra_SetString(handle, u"a", u"x") == 2);
  CHECK(TolmZendra_SetStringUtf8(handle, u"a", "x") == 2);
  CHECK(TolmZendra_SetObjectFromString(handle, u"a", u"{}") == 2);
  CHECK(TolmZendra_SetObjectFromStringUtf8(handle, u"a", "{}") == 2);
  CHECK(TolmZendra_SetConstraints(handle, u"a", 1) == 2);
  CHECK(TolmZendra_DeleteValue(handle, u"a") == 2);
  CHECK(TolmZendra_EnumerateOpen(handle, u"a", &error) == NULL && error == 2);
  CHECK(TolmZendra_EnumerateUsers(handle, &error) == NULL && error == 2);
  /* The callback is a real one, so the 2 can only come from the handle. NullArguments tests the
     reverse, a good handle with a null callback. */
  CHECK(TolmZendra_Subscribe(handle, u"a", KeltraCIgnore, NULL) == 2);
  CHECK(TolmZendra_Unsubscribe(handle, u"a", KeltraCIgnore, NULL) == 2);
  CHECK(TolmZendra_Synchronize(handle) == 2);
  int managed = -1;
  /* Unlike the constraints above, this out value must be left alone on failure: it is still -1
     after the call. */
  CHECK(TolmZendra_IsRemotelyManaged(handle, &managed) == 2 && managed == -1);
  CHECK(TolmZendra_GetObject(handle, u"a", &error) == NULL && error == 2);
  /* A live object, so that the 2 from the set below is due to the handle and not to the object. */
  TolmZendraObject object = TolmZendra_CreateObject();
  CHECK(TolmZendra_SetObject(handle, u"a", object) == 2);
  TolmZendra_DeleteObject(object);
  /* A bad handle is ignored by the closing functions, and no export minds a null error pointer. */
  TolmZendra_CloseHandle(handle);
  TolmZendra_DeleteObject(handle);
  TolmZendra_EnumerateClose(handle);
  /* The same pointer taken as an enumeration is refused too, and the null out pointers do no harm. */
  CHECK(TolmZendra_EnumerateNext(handle, NULL, NULL) == 2);
  CHECK(TolmZendra_GetBool(handle, u"a", false, NULL) == false);
  return g_failures;
}

/* Does nothing with what it is given; it serves where a subscription needs a callback that is not
   null. The casts only keep the compiler from warning about unused parameters. */
void KeltraCIgnore(const char16_t* path, int type, const void* value, void* context) {
  (void)path;
  (void)type;
  (void)value;
  (void)context;
}

/* Every handle export with a valid handle and null paths, values and callbacks. */
static void NullArguments(TolmZendraHandle handle) {
  /* There is no Begin here or in the other static helpers, so their failures add up in the count
     that KeltraCEveryExport started. */
  int error = -1;
  CHECK(TolmZendra_GetBool(handle, NULL, true, &error) == true && error == 2);
  CHECK(TolmZendra_GetInt64(handle, NULL, 3, &error) == 3 && error == 2);
  CHECK(TolmZendra_GetInt32(handle, NULL, 3, &error) == 3 && error == 2);
  CHECK(TolmZendra_GetString(handle, NULL, NULL, &error) == NULL && error == 2);
  char16_t* text = TolmZendra_GetObjectAsString(handle, NULL, &error);
  CHECK(Equal16(text, u"{}") && error == 2);
  TolmZendra_FreeString(text);
  CHECK(TolmZendra_GetType(handle, NULL, &error) == 0 && error == 2);
  CHECK(TolmZendra_SetBool(handle, NULL, true) == 2);
  /* The path is good here and only the value is null, so these checks cover the second argument
     apart from the path. */
  CHECK(TolmZendra_SetString(handle, u"keltra.s", NULL) == 2);
  CHECK(TolmZendra_SetStringUtf8(handle, u"keltra.s", NULL) == 2);
  CHECK(TolmZendra_SetObjectFromString(handle, u"keltra.o", NULL) == 2);
  CHECK(TolmZendra_SetObjectFromStringUtf8(handle, u"keltra.o", NULL) == 2);
  CHECK(TolmZendra_SetObject(handle, u"keltra.o", NULL) == 2);
  CHECK(TolmZendra_DeleteValue(handle, NULL) == 2);
  CHECK(TolmZendra_EnumerateOpen(handle, NULL, &error) == NULL && error == 2);
  CHECK(TolmZendra_Subscribe(handle, u"keltra", NULL, NULL) == 2);
  CHECK(TolmZendra_Subscribe(handle, NULL, KeltraCIgnore, NULL) == 2);
  CHECK(TolmZendra_Unsubscribe(handle, u"keltra", NULL, NULL) == 2);
  CHECK(TolmZendra_IsRemotelyManaged(handle, NULL) == 2);
}

/* Typed values through the store: the 32-bit range, wrong types, defaults and fallbacks. */
static void TypedValues(TolmZendraHandle handle) {
  int error = -1;
  /* 4294967296 is 2 to the power 32, whose low 32 bits are all zero. A read that cut the value
     down to 32 bits would give 0, so getting the default 17 with 11 shows that the range is
     checked. */
  CHECK(TolmZendra_SetInt64(handle, u"keltra.big", 4294967296LL) == 0);
  CHECK(TolmZendra_GetInt32(handle, u"keltra.big", 17, &error) == 17 && error == 11);
  CHECK(TolmZendra_GetInt64(handle, u"keltra.big", 0, &error) == 4294967296LL && error == 0);
  /* Both ends of the range must still be readable as 32-bit values; only what lies beyond them
     gives 11. */
  CHECK(TolmZendra_SetInt32(handle, u"keltra.min", INT32_MIN) == 0);
  error = -1;
  CHECK(TolmZendra_GetInt32(handle, u"keltra.min", 0, &error) == INT32_MIN && error == 0);
  /* The cast comes before the subtraction because INT32_MIN - 1 would overflow an int. The value
     stored is -2147483649, one below the range, and the 32-bit read then gives the default 5. */
  CHECK(TolmZendra_SetInt64(handle, u"keltra.below", (int64_t)INT32_MIN - 1) == 0);
  CHECK(TolmZendra_GetInt32(handle, u"keltra.below", 5, &error) == 5 && error == 11);
  CHECK(TolmZendra_SetInt32(handle, u"keltra.max", INT32_MAX) == 0);
  CHECK(TolmZendra_GetInt32(handle, u"keltra.max", 0, &error) == INT32_MAX && error == 0);

  CHECK(TolmZendra_SetBool(handle, u"keltra.flag", true) == 0);
  /* The default is the opposite of the stored value in both reads, so a default returned by
     mistake would be noticed. */
  CHECK(TolmZendra_GetBool(handle, u"keltra.flag", false, &error) == true && error == 0);
  CHECK(TolmZendra_SetBool(handle, u"keltra.flag", false) == 0);
  CHECK(TolmZendra_GetBool(handle, u"keltra.flag", true, &error) == false && error == 0);

  /* Wrong value types leave the default and give 11. */
  CHECK(TolmZendra_SetString(handle, u"keltra.text", u"words") == 0);
  CHECK(TolmZendra_GetBool(handle, u"keltra.text", true, &error) == true && error == 11);
  CHECK(TolmZendra_GetInt64(handle, u"keltra.text", 42, &error) == 42 && error == 11);
  CHECK(TolmZendra_GetInt32(handle, u"keltra.text", 42, &error) == 42 && error == 11);
  char16_t* text = TolmZendra_GetObjectAsString(handle, u"keltra.text", &error);
  CHECK(Equal16(text, u"{}") && error == 11);
  TolmZendra_FreeString(text);
  /* Numbers are not turned into text: keltra.big still holds 4294967296, yet the string read gives
     its default. */
  text = TolmZendra_GetString(handle, u"keltra.big", u"default", &error);
  CHECK(Equal16(text, u"default") && error == 11);
  TolmZendra_FreeString(text);
  CHECK(TolmZendra_GetObject(handle, u"keltra.text", &error) == NULL && error == 11);

  /* Missing values: 10 with the default, a null default giving a null string, and the "{}"
   * fallback still a string of its own that the caller frees. */
  CHECK(TolmZendra_GetBool(handle, u"keltra.none", true, &error) == true && error == 10);
  /* Null here means that no default was given, so the error code is what tells a missing value
     from a wrong type, 10 against 11. */
  CHECK(TolmZendra_GetString(handle, u"keltra.none", NULL, &error) == NULL && error == 10);
  char* utf8 = TolmZendra_GetStringUtf8(handle, u"keltra.none", NULL, &error);
  CHECK(utf8 == NULL && error == 10);
  text = TolmZendra_GetObjectAsString(handle, u"keltra.none", &error);
  CHECK(Equal16(text, u"{}") && error == 10);
  TolmZendra_FreeString(text);
  utf8 = TolmZendra_GetObjectAsStringUtf8(handle, u"keltra.none", &error);
  CHECK(utf8 != NULL && strcmp(utf8, "{}") == 0 && error == 10);
  TolmZendra_FreeString(utf8);
  CHECK(TolmZendra_GetType(handle, u"keltra.none", &error) == 0 && error == 10);
  CHECK(TolmZendra_GetObject(handle, u"keltra.none", &error) == NULL && error == 10);

  /* Types and constraints from the path's metadata. */
  CHECK(TolmZendra_SetObjectFromStringUtf8(handle, u"keltra.obj", "{\"a\":1,\"b\":[true,\"x\"]}") ==
        0);
  /* The type codes follow from the values written above: 1 for an object, 2 for an array, 3 for a
     string, 4 for an integer and 5 for a boolean. A failed read gives 0, as for keltra.none. */
  CHECK(TolmZendra_GetType(handle, u"keltra.text", &error) == 3 && error == 0);
  CHECK(TolmZendra_GetType(handle, u"keltra.big", &error) == 4 && error == 0);
  CHECK(TolmZendra_GetType(handle, u"keltra.flag", &error) == 5 && error == 0);
  CHECK(TolmZendra_GetType(handle, u"keltra.obj", &error) == 1 && error == 0);
  /* The path goes on into the stored object, so a member can be asked for its type without reading
     the whole object. */
  CHECK(TolmZendra_GetType(handle, u"keltra.obj.b", &error) == 2 && error == 0);
  error = -1;
  CHECK(TolmZendra_GetConstraints(handle, u"keltra.text", &error) == 0 && error == 0);
  /* An administrator may reserve a path to local administrators (2) but not make it read-only. */
  CHECK(TolmZendra_SetConstraints(handle, u"keltra.text", 2) == 0);
  CHECK(TolmZendra_GetConstraints(handle, u"keltra.text", &error) == 2 && error == 0);
  /* The combined reads: the value as the plain read gives it, with the flags of the same
   * exchange; 0 with the default or fallback when the read fails. */
  int constraints = -1;
  /* keltra.text carries the flag 2 from the call above, so a result of 2 proves that the flags
     come with the value. The reads of paths without constraints give 0 instead. */
  text = TolmZendra_GetStringAndConstraints(handle, u"keltra.text", NULL, &constraints, &error);
  CHECK(Equal16(text, u"words") && error == 0 && constraints == 2);
  TolmZendra_FreeString(text);
  constraints = -1;
  CHECK(TolmZendra_GetBoolAndConstraints(handle, u"keltra.flag", true, &constraints, &error) ==
            false &&
        error == 0 && constraints == 0);
  constraints = -1;
  CHECK(TolmZendra_GetInt32AndConstraints(handle, u"keltra.max", 0, &constraints, &error) ==
            INT32_MAX &&
        error == 0 && constraints == 0);
  constraints = -1;
  /* The out-of-range value fails here as in the plain 32-bit read: default 17 and 11, with the
     flags set to 0. */
  CHECK(TolmZendra_GetInt32AndConstraints(handle, u"keltra.big", 17, &constraints, &error) == 17 &&
        error == 11 && constraints == 0);
  constraints = -1;
  /* keltra.text still has the flag 2 at this point. The 0 therefore shows that a read failing on
     the type does not pass the flags on. */
  CHECK(TolmZendra_GetBoolAndConstraints(handle, u"keltra.text", true, &constraints, &error) ==
            true &&
        error == 11 && constraints == 0);
  constraints = -1;
  text = TolmZendra_GetObjectAsStringAndConstraints(handle, u"keltra.text", &constraints, &error);
  CHECK(Equal16(text, u"{}") && error == 11 && constraints == 0);
  TolmZendra_FreeString(text);
  constraints = -1;
  text = TolmZendra_GetObjectAsStringAndConstraints(handle, u"keltra.none", &constraints, &error);
  CHECK(Equal16(text, u"{}") && error == 10 && constraints == 0);
  TolmZendra_FreeString(text);
  CHECK(TolmZendra_GetStringAndConstraints(handle, u"keltra.none", NULL, &constraints, &error) ==
            NULL &&
        error == 10);
  constraints = -1;
  /* An array counts as an object for this read and comes back as its JSON text; only values that
     are neither give the "{}" fallback. */
  text = TolmZendra_GetObjectAsStringAndConstraints(handle, u"keltra.obj.b", &constraints, &error);
  CHECK(Equal16(text, u"[true,\"x\"]") && error == 0 && constraints == 0);
  TolmZendra_FreeString(text);
  /* Nowhere to put the flags: 2 and the default. */
  CHECK(TolmZendra_GetBoolAndConstraints(handle, u"keltra.flag", true, NULL, &error) == true &&
        error == 2);
  text = TolmZendra_GetStringAndConstraints(handle, u"keltra.text", u"d", NULL, &error);
  CHECK(Equal16(text, u"d") && error == 2);
  TolmZendra_FreeString(text);
  CHECK(TolmZendra_SetConstraints(handle, u"keltra.text", 1) == 12);
  /* Takes the 2 away again, which the next read confirms. The refused 1 above has changed nothing
     that this call would have to undo. */
  CHECK(TolmZendra_SetConstraints(handle, u"keltra.text", 0) == 0);
  CHECK(TolmZendra_GetConstraints(handle, u"keltra.text", &error) == 0 && error == 0);
  /* A path without a value gives the same 0 as a value without constraints, so callers need the
     error code to tell them apart. */
  CHECK(TolmZendra_GetConstraints(handle, u"keltra.none", &error) == 0 && error == 10);
  utf8 = TolmZendra_GetObjectAsStringUtf8(handle, u"keltra.obj", &error);
  /* The comparison is byte for byte, so it relies on compact JSON without blanks and on a coming
     before b. */
  CHECK(utf8 != NULL && strcmp(utf8, "{\"a\":1,\"b\":[true,\"x\"]}") == 0 && error == 0);
  TolmZendra_FreeString(utf8);
  text = TolmZendra_GetObjectAsString(handle, u"keltra.obj.b", &error);
  CHECK(Equal16(text, u"[true,\"x\"]") && error == 0);
  TolmZendra_FreeString(text);

  /* Objects through the store. */
  TolmZendraObject object = TolmZendra_GetObject(handle, u"keltra.obj", &error);
  CHECK(object != NULL && error == 0);
  CHECK(TolmZendra_ObjectGetInt64(object, u"a", 0, &error) == 1 && error == 0);
  /* Changes only the local object. The store sees the new member when the object is written below,
     and there under keltra.copy, so keltra.obj keeps its two members. */
  CHECK(TolmZendra_ObjectSetString(object, u"c", u"new") == 0);
  CHECK(TolmZendra_SetObject(handle, u"keltra.copy", object) == 0);
  TolmZendra_DeleteObject(object);
  /* Reads the added member by its own path, which shows that the object was stored as a tree and
     not as one piece of text. */
  text = TolmZendra_GetString(handle, u"keltra.copy.c", NULL, &error);
  CHECK(Equal16(text, u"new") && error == 0);
  TolmZendra_FreeString(text);
  CHECK(TolmZendra_SetObjectFromString(handle, u"keltra.list", u"[1,2,3]") == 0);
  text = TolmZendra_GetObjectAsString(handle, u"keltra.list", &error);
  CHECK(Equal16(text, u"[1,2,3]") && error == 0);
  TolmZendra_FreeString(text);

  /* Deletion. */
  CHECK(TolmZendra_DeleteValue(handle, u"keltra.flag") == 0);
  /* The stored value was false, so true together with 10 shows that the value is gone. */
  CHECK(TolmZendra_GetBool(handle, u"keltra.flag", true, &error) == true && error == 10);
  /* Deleting is not silent when repeated: the second call finds nothing and gives 10. */
  CHECK(TolmZendra_DeleteValue(handle, u"keltra.flag") == 10);
  /* Paths the store cannot parse. */
  CHECK(TolmZendra_SetBool(handle, u"keltra..x", true) == 2);
  CHECK(TolmZendra_GetBool(handle, u"keltra..x", true, &error) == true && error == 2);
}

/* Text outside the Basic Multilingual Plane through the wide and the UTF-8 variants. */
static void Utf16Variants(TolmZendraHandle handle) {
  /* Mixes characters of one and of two UTF-16 units. The text has 12 units here and 18 bytes in
     kUtf8, since each of the two characters outside the plane takes 2 units but 4 bytes. */
  static const char16_t kWide[] = u"gr\u00fc\u00dfe \U0001F600 \U00010348!";
  /* The literal is split before the e because a hex escape takes in every hex digit that follows:
     joined up, \x9f and e would be read as one escape, \x9fe. */
  static const char kUtf8[] =
      "gr\xc3\xbc\xc3\x9f"
      "e \xf0\x9f\x98\x80 \xf0\x90\x8d\x88!";
  int error = -1;
  CHECK(TolmZendra_SetString(handle, u"keltra.wide", kWide) == 0);
  char16_t* text = TolmZendra_GetString(handle, u"keltra.wide", NULL, &error);
  CHECK(Equal16(text, kWide) && error == 0);
  TolmZendra_FreeString(text);
  /* Written wide and read as UTF-8, then the other way round below, so an error in either
     conversion shows up against the fixed text of the other form. */
  char* utf8 = TolmZendra_GetStringUtf8(handle, u"keltra.wide", NULL, &error);
  CHECK(utf8 != NULL && strcmp(utf8, kUtf8) == 0 && error == 0);
  TolmZendra_FreeString(utf8);
  CHECK(TolmZendra_SetStringUtf8(handle, u"keltra.narrow", kUtf8) == 0);
  text = TolmZendra_GetString(handle, u"keltra.narrow", NULL, &error);
  CHECK(Equal16(text, kWide) && error == 0);
  TolmZendra_FreeString(text);
  /* The default is copied unchanged, surrogate pairs and all. */
  text = TolmZendra_GetString(handle, u"keltra.absent", kWide, &error);
  CHECK(Equal16(text, kWide) && error == 10);
  TolmZendra_FreeString(text);

  /* The value and the second member name both lie outside ASCII. The write of keltra.wobj below
     has the same value under a plain name and succeeds, so the later refusal is due to the name
     alone. */
  static const char16_t kJson[] = u"{\"k\":\"\U0001F600\",\"\u00e9\":1}";
  static const char kJsonUtf8[] = "{\"k\":\"\xf0\x9f\x98\x80\",\"\xc3\xa9\":1}";
  CHECK(TolmZendra_SetObjectFromString(handle, u"keltra.wobj", u"{\"k\":\"\U0001F600\"}") == 0);
  text = TolmZendra_GetObjectAsString(handle, u"keltra.wobj", &error);
  CHECK(Equal16(text, u"{\"k\":\"\U0001F600\"}") && error == 0);
  TolmZendra_FreeString(text);
  utf8 = TolmZendra_GetObjectAsStringUtf8(handle, u"keltra.wobj", &error);
  CHECK(utf8 != NULL && strcmp(utf8, "{\"k\":\"\xf0\x9f\x98\x80\"}") == 0 && error == 0);
  TolmZendra_FreeString(utf8);
  /* A member name outside ASCII is no settings name: the store refuses the text. */
  CHECK(TolmZendra_SetObjectFromString(handle, u"keltra.bad", kJson) == 2);
  CHECK(TolmZendra_SetObjectFromStringUtf8(handle, u"keltra.bad", kJsonUtf8) == 2);
}

static void Enumerations(TolmZendraHandle handle) {
  int error = -1;
  /* The members are given in the order b, a, c but are expected back as a, b, c: the enumeration
     goes by name, not by the order of writing. */
  CHECK(TolmZendra_SetObjectFromStringUtf8(handle, u"keltra.enum",
                                           "{\"b\":true,\"a\":[1],\"c\":\"s\"}") == 0);
  TolmZendraEnumeration enumeration = TolmZendra_EnumerateOpen(handle, u"keltra.enum", &error);
  CHECK(enumeration != NULL && error == 0);
  const char16_t* name = NULL;
  int type = -1;
  static const char16_t* const kNames[] = {u"a", u"b", u"c"};
  /* In the order of kNames: an array, a boolean and a string. */
  static const int kTypes[] = {2, 5, 3};
  for (int i = 0; i < 3; ++i) {
    CHECK(TolmZendra_EnumerateNext(enumeration, &name, &type) == 0);
    CHECK(Equal16(name, kNames[i]) && type == kTypes[i]);
  }
  /* Past the end: 10, and 10 again. */
  CHECK(TolmZendra_EnumerateNext(enumeration, &name, &type) == 10);
  CHECK(TolmZendra_EnumerateNext(enumeration, NULL, NULL) == 10);
  TolmZendra_EnumerateClose(enumeration);
  /* Both out-pointers null still advance the cursor. */
  enumeration = TolmZendra_EnumerateOpen(handle, u"keltra.enum", &error);
  CHECK(TolmZendra_EnumerateNext(enumeration, NULL, NULL) == 0);
  CHECK(TolmZendra_EnumerateNext(enumeration, NULL, NULL) == 0);
  /* Two members were skipped by the calls with null pointers, so this third call must give c. A
     null type pointer alone is accepted as well. */
  CHECK(TolmZendra_EnumerateNext(enumeration, &name, NULL) == 0 && Equal16(name, u"c"));
  CHECK(TolmZendra_EnumerateNext(enumeration, &name, NULL) == 10);
  TolmZendra_EnumerateClose(enumeration);
  /* The root of the document, and the accounts the store holds (this caller is an
   * administrator). */
  enumeration = TolmZendra_EnumerateOpen(handle, u"", &error);
  CHECK(enumeration != NULL && error == 0);
  int found = 0;
  /* Looks for one member and ignores the rest, so other values at the root of the document do not
     matter. The names are not freed here. */
  while (TolmZendra_EnumerateNext(enumeration, &name, &type) == 0)
    if (Equal16(name, u"keltra") && type == 1) found = 1;
  CHECK(found);
  TolmZendra_EnumerateClose(enumeration);
  CHECK(TolmZendra_EnumerateOpen(handle, u"keltra.none", &error) == NULL && error == 10);
  /* The test has put a document of this account into the store's data folder. */
  enumeration = TolmZendra_EnumerateUsers(handle, &error);
  CHECK(enumeration != NULL && error == 0);
  found = 0;
  /* Accounts are listed with type 0, unlike the members of a document, whose types are 1 to 5 in
     this scenario. */
  while (TolmZendra_EnumerateNext(enumeration, &name, &type) == 0)
    if (Equal16(name, u"S-1-5-21-1-2-3-1001") && type == 0) found = 1;
  CHECK(found);
  TolmZendra_EnumerateClose(enumeration);
  /* A closed enumeration is no longer one. */
  CHECK(TolmZendra_EnumerateNext(enumeration, &name, &type) == 2);
}

static void Requests(TolmZendraHandle handle) {
  CHECK(TolmZendra_Synchronize(handle) == 0);
  int managed = -1;
  CHECK(TolmZendra_IsRemotelyManaged(handle, &managed) == 0 && managed == 0);
  CHECK(TolmZendra_Subscribe(handle, u"keltra.sub", KeltraCIgnore, NULL) == 0);
  CHECK(TolmZendra_Subscribe(handle, u"keltra..sub", KeltraCIgnore, NULL) == 2);
  /* The path, callback and context are the same as in the subscription. The first call removes it,
     so the second finds nothing and gives 10. */
  CHECK(TolmZendra_Unsubscribe(handle, u"keltra.sub", KeltraCIgnore, NULL) == 0);
  CHECK(TolmZendra_Unsubscribe(handle, u"keltra.sub", KeltraCIgnore, NULL) == 10);
}

/* Every handle export on a handle opened ("vessa", "", "t") on a running store. */
int KeltraCEveryExport(void) {
  Begin();
  int error = -1;
  TolmZendraHandle handle = KeltraCOpen(u"", &error);
  CHECK(handle != NULL && error == 0);
  /* The helpers below expect a valid handle; without one each of their checks would fail and hide
     the real cause. */
  if (handle == NULL) return g_failures;
  NullArguments(handle);
  TypedValues(handle);
  Utf16Variants(handle);
  Enumerations(handle);
  Requests(handle);
  /* Saved before the stale handle is tried, because KeltraCBadHandle clears the shared count and
     returns only its own. */
  int failures = g_failures;
  TolmZendra_CloseHandle(handle);
  /* The closed handle is stale now, and so is one closed through TolmZendra_DeleteObject. */
  failures += KeltraCBadHandle(handle);
  TolmZendraHandle second = KeltraCOpen(u"", &error);
  /* The failures of the first stale handle are already in the sum, so the shared count is cleared
     to keep them from being added twice. */
  g_failures = 0;
  CHECK(second != NULL);
  TolmZendra_DeleteObject(second);
  failures += g_failures + KeltraCBadHandle(second);
  return failures;
}

/* One for each thread. wrong is written only by that thread and read after it has been joined, so
   it needs no lock. */
struct ThreadWork {
  TolmZendraHandle handle;
  int index;
  int wrong;
};

/* Writes 40 values to the thread's own path and reads each one back at once, as a number and as
   text. Since no other thread uses the path, any other value means that requests or answers on the
   shared handle were mixed up. */
static void* ThreadBody(void* argument) {
  struct ThreadWork* work = argument;
  /* An array rather than a pointer to the literal, because the two X at positions 16 and 17 are
     overwritten with the index: 7 gives keltra.threads.t07. Two digits are enough for indexes up
     to 99. */
  char16_t path[] = u"keltra.threads.tXX";
  path[16] = (char16_t)('0' + work->index / 10);
  path[17] = (char16_t)('0' + work->index % 10);
  for (int64_t i = 0; i < 40; ++i) {
    /* Each thread has a range of its own: thread 3 writes 3000 to 3039 and thread 31 writes 31000
       to 31039. An answer meant for another thread can therefore never look right. */
    int64_t value = work->index * 1000 + i;
    int error = -1;
    if (TolmZendra_SetInt64(work->handle, path, value) != 0) ++work->wrong;
    if (TolmZendra_GetInt64(work->handle, path, -1, &error) != value || error != 0) ++work->wrong;
    /* The stored value is a number, so this must fail with 11 and still return a copy of the
       default, which also tries failing reads under load. */
    char16_t* text = TolmZendra_GetString(work->handle, path, u"d", &error);
    if (text == NULL || error != 11) ++work->wrong;
    TolmZendra_FreeString(text);
  }
  return NULL;
}

/* 32 threads on one handle, each writing and reading its own value. */
int KeltraCThreads(void) {
  Begin();
  int error = -1;
  TolmZendraHandle handle = KeltraCOpen(u"", &error);
  CHECK(handle != NULL);
  if (handle == NULL) return g_failures;
  pthread_t threads[32];
  struct ThreadWork work[32];
  for (int i = 0; i < 32; ++i) {
    work[i].handle = handle;
    work[i].index = i;
    work[i].wrong = 0;
    CHECK(pthread_create(&threads[i], NULL, ThreadBody, &work[i]) == 0);
  }
  for (int i = 0; i < 32; ++i) {
    /* Each thread has to end before its count is read, and all of them before the handle is closed
       and the work array goes out of scope. */
    pthread_join(threads[i], NULL);
    CHECK(work[i].wrong == 0);
  }
  TolmZendra_CloseHandle(handle);
  return g_failures;
}

/* With no store running: the open gives 3 and no handle. */
int KeltraCStoreDownAtOpen(void) {
  Begin();
  int error = -1;
  /* 3 is the code whose text is ServerUnreachable, see KeltraCOpenRules. */
  CHECK(KeltraCOpen(u"", &error) == NULL && error == 3);
  return g_failures;
}

/* A handle opened while the store ran, now that it is gone: 3 from every request. */
int KeltraCStoreDown(TolmZendraHandle handle) {
  /* The handle belongs to the caller and is not closed here. It has to be opened before the store
     stops, since no open succeeds afterwards. */
  Begin();
  int error = -1;
  CHECK(TolmZendra_GetBool(handle, u"keltra.x", true, &error) == true && error == 3);
  char16_t* text = TolmZendra_GetObjectAsString(handle, u"keltra.x", &error);
  CHECK(Equal16(text, u"{}") && error == 3);
  TolmZendra_FreeString(text);
  CHECK(TolmZendra_SetInt64(handle, u"keltra.x", 1) == 3);
  CHECK(TolmZendra_DeleteValue(handle, u"keltra.x") == 3);
  CHECK(TolmZendra_Synchronize(handle) == 3);
  /* The empty path is the root of the document and valid, so the 3 is about the store and not
     about the argument. */
  CHECK(TolmZendra_EnumerateOpen(handle, u"", &error) == NULL && error == 3);
  CHECK(TolmZendra_Subscribe(handle, u"keltra", KeltraCIgnore, NULL) == 3);
  /* The refused subscription is gone again locally. */
  CHECK(TolmZendra_Unsubscribe(handle, u"keltra", KeltraCIgnore, NULL) == 10);
  return g_failures;
}

/* A store that does not answer within the messaging library's time-out: 1. */
int KeltraCTimeOut(TolmZendraHandle handle) {
  Begin();
  int error = -1;
  /* The call returns only when the time-out has passed. 77 is the default, so it shows that no
     value arrived. */
  int64_t value = TolmZendra_GetInt64(handle, u"keltra.x", 77, &error);
  CHECK(value == 77 && error == 1);
  /* CHECK prints only the condition, so the actual value and error are added here to show which of
     the two was wrong. */
  if (g_failures != 0) fprintf(stderr, "value %lld, error %d\n", (long long)value, error);
  return g_failures;
}

/* An ordinary account: another user's hive is refused at the open, the machine hive may be read
 * but not written. */
int KeltraCAccessDenied(const char16_t* otherHive) {
  Begin();
  int error = -1;
  /* Refused at the open already, so there is no handle to close. For the machine hive the open
     succeeds and the refusal comes with each write. */
  CHECK(KeltraCOpen(otherHive, &error) == NULL && error == 5);
  TolmZendraHandle machine = KeltraCOpen(u"S-1-5-18", &error);
  CHECK(machine != NULL && error == 0);
  if (machine == NULL) return g_failures;
  CHECK(TolmZendra_SetBool(machine, u"keltra.denied", true) == 5);
  CHECK(TolmZendra_SetObjectFromStringUtf8(machine, u"keltra.denied", "{}") == 5);
  CHECK(TolmZendra_EnumerateUsers(machine, &error) == NULL && error == 5);
  TolmZendra_GetBool(machine, u"keltra.denied", false, &error);
  /* 10 and not 5: this account may read the machine hive, and the two refused writes above have
     left nothing at the path. */
  CHECK(error == 10);
  TolmZendra_CloseHandle(machine);
  /* Its own account is its own to write. */
  TolmZendraHandle own = KeltraCOpen(u"", &error);
  CHECK(own != NULL && error == 0);
  /* The same kind of write that gave 5 on the machine hive succeeds here, so the refusal depends
     on the hive and not on the account alone. */
  CHECK(TolmZendra_SetBool(own, u"keltra.mine", true) == 0);
  TolmZendra_CloseHandle(own);
  return g_failures;
}
