/* Scenarios of the settings client library written in C; each returns the number of failed
 * checks (printed on stderr). */
#ifndef KELTRA_C_CALLS_H
#define KELTRA_C_CALLS_H

#include "keltra/zendra_api.h"

#ifdef __cplusplus
extern "C" {
#endif

TolmZendraHandle KeltraCOpen(const char16_t* hive, int* error);
void KeltraCIgnore(const char16_t* path, int type, const void* value, void* context);
int KeltraCOpenRules(void);
int KeltraCBadHandle(TolmZendraHandle handle);
int KeltraCEveryExport(void);
int KeltraCThreads(void);
int KeltraCStoreDownAtOpen(void);
int KeltraCStoreDown(TolmZendraHandle handle);
int KeltraCTimeOut(TolmZendraHandle handle);
int KeltraCAccessDenied(const char16_t* otherHive);

#ifdef __cplusplus
}
#endif

#endif
