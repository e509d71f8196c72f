/*
 * Runs Lua scripts against decode_uuid and checks both returned strings, or the error message for
 * a bad length, symbol or argument. The cases cover a full UUID with and without a prefix, shorter
 * texts, and a group too large for 32 bits.
 */
#include "pkg/actions/lua/encoding/z85enc/z85enc.h"

#include "pkg/actions/lua/sandbox_test_util.h"

namespace vexmor::actions::lua::encoding::z85enc {
namespace {

using Z85Test = ModuleTest;

// The symbol '#' has the value 84, so "#####" adds up to 85^5 - 1 = 4437053124. Taking off 2^32
// leaves 142085828, or 08780ec4 in hexadecimal, and the other twelve bytes stay zero.
TEST_F(Z85Test, DecodesTheUUIDAndSplitsOffThePrefix) {
  // Encoded texts from an independent Python Z85 encoder.
  ExpectScripts("local Z = require('encoding/z85enc')",
                {
                    {"local u, p = Z.decode_uuid('zWF3pj55ESIKL1{e<z%j') "
                     "assert(u == '6f0a2c1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b' and p == '', u)",
                     ""},
                    {"local u, p = Z.decode_uuid('ab/zWF3pj55ESIKL1{e<z%j') "
                     "assert(u == '6f0a2c1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b' and p == 'ab/', u)",
                     ""},
                    // Shorter input fills the front of the zeroed 16 bytes.
                    {"local u, p = Z.decode_uuid('HelloWorld') "
                     "assert(u == '864fd26f-b559-f75b-0000-000000000000' and p == '', u)",
                     ""},
                    {"assert(select('#', Z.decode_uuid('')) == 2)", ""},
                    {"Z.decode_uuid('Hello1')", "t:1: z85: wrongly aligned input data"},
                    {"Z.decode_uuid('Hell\"')", "t:1: z85: invalid input byte: U+0022 '\"'"},
                    {"Z.decode_uuid('prefix/zWF3pj55ESIKL1{e<z%~')", "t:1: z85: invalid input byte: U+007E '~'"},
                    // Five symbols above 2^32 wrap rather than spill into the next group.
                    {"local u = Z.decode_uuid('#####') assert(u == '08780ec4-0000-0000-0000-000000000000', u)", ""},
                    {"Z.decode_uuid()", "t:1: bad argument #1 to 'decode_uuid' (string expected, got no value)"},
                });
}

}  // namespace
}  // namespace vexmor::actions::lua::encoding::z85enc
