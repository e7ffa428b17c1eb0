// What the engine answers when it refuses a request; a refused request has
// changed nothing.
#pragma once

#include <cstdint>

enum class [[nodiscard]] EngineResult : uint8_t {
    Ok,
    RateUnsupported,     // no rate below 1 Hz, nor one whose control frame outgrows the frame buffers
    BankTooLarge,
    BankDamaged,         // an offset entry or a patch would read past the bank's end
    TextTooLong,
    NoSuchProgram,
    NoSuchPatchByte,     // past the patch's end, or its route count
    NotAChannelMessage,  // a system status, a data byte where the status belongs, or a status among the data
    QueueFull,
};

// One line for a message to the user: "the patch bank is damaged".
const char* describe(EngineResult result);
