/* Brenlow, the customization reader: the texts and style constants that an installation's
 * customization gives the product, read from the customization file of a product family below
 * the machine root (see customization_file.h for where and in which form). Every export may be
 * called from any thread; one handle may be read from several threads at once.
 * Ownership: a handle is released with TOLMCustomizationReader_Release; the texts it returns
 * belong to the handle and stay valid until then. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define TOLM_CUSTOMIZATION_API __attribute__((visibility("default")))

typedef struct TOLMCustomizationReader* TOLMCustomizationReaderHandle;

/* The delay-load entry: loading the library is all it needs. */
TOLM_CUSTOMIZATION_API void TOLMCustomizationReader_InitializeDelayLoading(void);

/* Opens the customization of a product family (100 is the product's; a family without a file of
 * its own reads family 100's). 0 with *handle set; otherwise *handle is null and the result is
 * 87 (null handle or a family below 1), 2 (no customization installed), 5 (the file is not an
 * administrator's own, or could be changed by another account), 11 (the file is malformed) or
 * 8 (out of memory). */
TOLM_CUSTOMIZATION_API int TOLMCustomizationReader_Initialize(
    int family, TOLMCustomizationReaderHandle* handle);

/* The text of a key in a section (names compared without regard to ASCII case), or null when
 * there is none or the handle is not open. */
TOLM_CUSTOMIZATION_API const char16_t* TOLMCustomizationReader_GetString(
    TOLMCustomizationReaderHandle handle, const char16_t* section, const char16_t* key);

/* The value of a style constant, or null. */
TOLM_CUSTOMIZATION_API const char16_t* TOLMCustomizationReader_GetStyleConstant(
    TOLMCustomizationReaderHandle handle, const char16_t* name);

/* Releases the handle at *handle and sets it to null; 0, or 6 for a handle that is not open
 * (nothing is released), 87 for a null address. */
TOLM_CUSTOMIZATION_API int TOLMCustomizationReader_Release(TOLMCustomizationReaderHandle* handle);

#ifdef __cplusplus
}
#endif
