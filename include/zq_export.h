/* SPDX-License-Identifier: MIT */
/* Export macro shared by every public header of the zq scanner libraries. */
#ifndef ZQ_EXPORT_H
#define ZQ_EXPORT_H

#if defined(ZQ_BUILDING_LIBRARY)
#define ZQ_API __attribute__((visibility("default")))
#else
#define ZQ_API
#endif

#ifdef __cplusplus
#define ZQ_EXTERN_C_BEGIN extern "C" {
#define ZQ_EXTERN_C_END }
#else
#define ZQ_EXTERN_C_BEGIN
#define ZQ_EXTERN_C_END
#endif

#endif
