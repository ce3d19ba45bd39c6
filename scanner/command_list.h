// SPDX-License-Identifier: MIT
// What an expansion of scanner/commands.def needs to turn an entry's parameters, (type, name)
// pairs, into a function's parameter list, its call's arguments or its types. For the pairs
// (uint8_t, volume), (uint8_t, save):
//   ZQ_PARAMS(ZQ_PARAM_DECL, ...) gives "uint8_t volume, uint8_t save";
//   ZQ_PARAMS(ZQ_PARAM_NAME, ...) gives "volume, save";
//   ZQ_PARAMS(ZQ_PARAM_TYPE, ...) gives "uint8_t, uint8_t";
// and each gives nothing for an entry without parameters.
#pragma once

#define ZQ_PARAM_DECL(type, name) type name
#define ZQ_PARAM_NAME(type, name) name
#define ZQ_PARAM_TYPE(type, name) type

#define ZQ_PARAMS(part, ...) \
    ZQ_PARAMS_CAT_(ZQ_PARAMS_, ZQ_PARAMS_COUNT_(__VA_ARGS__))(part __VA_OPT__(, ) __VA_ARGS__)

// The count of the entry's parameters: at most six.
#define ZQ_PARAMS_COUNT_(...) ZQ_PARAMS_NTH_(__VA_ARGS__ __VA_OPT__(, ) 6, 5, 4, 3, 2, 1, 0, )
#define ZQ_PARAMS_NTH_(p1, p2, p3, p4, p5, p6, n, ...) n
#define ZQ_PARAMS_CAT_(a, b) ZQ_PARAMS_CAT2_(a, b)
#define ZQ_PARAMS_CAT2_(a, b) a##b

#define ZQ_PARAMS_0(part)
#define ZQ_PARAMS_1(part, p) part p
#define ZQ_PARAMS_2(part, p, ...) part p, ZQ_PARAMS_1(part, __VA_ARGS__)
#define ZQ_PARAMS_3(part, p, ...) part p, ZQ_PARAMS_2(part, __VA_ARGS__)
#define ZQ_PARAMS_4(part, p, ...) part p, ZQ_PARAMS_3(part, __VA_ARGS__)
#define ZQ_PARAMS_5(part, p, ...) part p, ZQ_PARAMS_4(part, __VA_ARGS__)
#define ZQ_PARAMS_6(part, p, ...) part p, ZQ_PARAMS_5(part, __VA_ARGS__)
