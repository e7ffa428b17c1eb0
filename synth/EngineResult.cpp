/*
 * Maps each engine answer to a fixed English phrase; the strings are literals, so they stay valid
 * for the whole run and nobody frees them.
 */
#include "synth/EngineResult.h"

const char* describe(EngineResult result) {
    switch (result) {
    case EngineResult::Ok: return "done";
    case EngineResult::RateUnsupported: return "the sample rate is not supported";
    case EngineResult::BankTooLarge: return "the patch bank is too large";
    case EngineResult::BankDamaged: return "the patch bank is damaged";
    case EngineResult::TextTooLong: return "a text is too long";
    case EngineResult::NoSuchProgram: return "the bank holds no such program";
    case EngineResult::NoSuchPatchByte: return "the patch has no such parameter byte";
    case EngineResult::NotAChannelMessage: return "not a channel message";
    case EngineResult::QueueFull: return "too many messages before the next render";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return "unknown result";
}
