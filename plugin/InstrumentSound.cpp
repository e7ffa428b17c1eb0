/*
 * Turns patch files, song images and session text into the records the plugin publishes, and turns
 * those records back into text. Each bank built here goes through a list of PatchData and then
 * bankOf, whatever its source, so all share one layout. Texts from an image or a session must pass
 * checkText before the caller gets them. No state is kept between calls.
 */
#include "plugin/InstrumentSound.h"

#include <algorithm>
#include <filesystem>

#include "player/SongPlayer.h"
#include "synth/EngineFront.h"
#include "tools/ImageFile.h"
#include "tools/PatchFile.h"
#include "tools/SongPack.h"
#include "tools/ToolError.h"

namespace {

constexpr unsigned char kFirstNonAscii = 0x80;

std::unique_ptr<BankImage> bankOfPatches(const std::vector<PatchData>& patches, const std::string& path) {
    auto bank = std::make_unique<BankImage>();
    bank->bytes = bankOf(patches);
    bank->path = path;
    return bank;
}

bool isPatchFileName(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // The cast keeps tolower defined for bytes of 128 and up, which a signed char would pass as
    // negative numbers.
    for (char& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return ext == ".toml";
}

LoadedSound loadImage(const std::string& path) {
    const ImageFile file = readImageFile(path);
    // The player's own reader finds the sections of the checked image.
    auto reader = std::make_unique<SongPlayer>();
    if (!reader->parse(file.bytes.data())) throw ToolError(path + ": the song image's sections are out of range");
    const TrackTable& table = reader->table;

    LoadedSound sound;
    std::string problem;
    // The image's bank is decoded and built anew, not copied, because patchesStateText later needs
    // bankOf's layout to save it.
    const std::vector<PatchData> patches = patchesFromBank(table.patchBank, file.patchBankSize, problem);
    if (!problem.empty()) throw ToolError(path + ": patch bank: " + problem);
    sound.bank = bankOfPatches(patches, path);
    sound.hasGlobals = true;
    std::copy(table.globalBlock, table.globalBlock + kGlobalBlockSize, sound.globals.begin());
    std::vector<std::string> texts;
    if (table.textBlock != nullptr) {
        // The first null slot ends the list: with slots 0 and 1 set and 2 null, two texts load,
        // even if slot 3 is set.
        for (int i = 0; i < kSpeechTextSlots && table.texts[i] != nullptr; ++i) {
            texts.emplace_back(table.texts[i]);
            const std::string why = checkText(texts.back());
            if (!why.empty()) throw ToolError(path + ": text " + std::to_string(i) + ": " + why);
        }
    }
    sound.texts = std::make_unique<TextSet>(std::move(texts));
    return sound;
}

}  // namespace

// The slots point into this object's own strings, so the list must not change afterwards. Two
// texts fill slots 0 and 1 and leave the others null.
TextSet::TextSet(std::vector<std::string> list) : texts(std::move(list)) {
    for (int i = 0; i < kSpeechTextSlots; ++i) {
        if (texts.empty()) slots[i] = kBlankText;
        else if (size_t(i) < texts.size()) slots[i] = texts[size_t(i)].c_str();
    }
}

// For a .toml file hasGlobals stays false and texts null, which tells the caller to keep its own.
LoadedSound loadSoundFile(const std::string& path) {
    if (!isPatchFileName(path)) return loadImage(path);
    LoadedSound sound;
    sound.bank = bankOfPatches(readPatchFile(path), path);
    return sound;
}

std::unique_ptr<BankImage> defaultBank() { return bankOfPatches({defaultPatch()}, ""); }

std::array<uint8_t, kGlobalBlockSize> defaultGlobalBlock() { return defaultGlobals(); }

// The problem is worded as a predicate, so that callers can put their own subject before it.
std::string checkText(const std::string& text) {
    if (text.size() >= EngineFront::kTextCapacity)
        return "is " + std::to_string(text.size()) + " bytes long; a text holds at most " +
               std::to_string(EngineFront::kTextCapacity - 1);
    // Read as signed, a byte such as 0xC3 would be negative and slip under the ASCII limit.
    for (unsigned char ch : text) {
        if (ch == 0) return "holds a zero byte";
        if (ch >= kFirstNonAscii) return "holds a byte of 128 or more; texts are ASCII";
    }
    return {};
}

std::string patchesStateText(const uint8_t* bank, size_t size) {
    std::string problem;
    const std::vector<PatchData> patches = patchesFromBank(bank, size, problem);
    if (!problem.empty()) throw ToolError("the bank cannot be written as patches.toml: " + problem);
    return writePatchText(patches);
}

std::string songStateText(const std::array<uint8_t, kGlobalBlockSize>& globals, const std::vector<std::string>& texts) {
    // The texts key goes first, since in TOML a key after a table header belongs to that table.
    return writeTextsText(texts) + writeGlobalsText(globals);
}

std::unique_ptr<BankImage> bankFromStateText(const std::string& text, const std::string& name) {
    return bankOfPatches(parsePatchText(text, name), "");
}

void songFromStateText(const std::string& text, const std::string& name, std::array<uint8_t, kGlobalBlockSize>& globals,
                       std::vector<std::string>& texts) {
    const toml::table root = parseTomlText(text, name);
    std::vector<std::string> list = readTexts(root, name);
    if (list.size() > kMaxTexts)
        throw ToolError(name + ": " + std::to_string(list.size()) + " texts; the singer reads at most " +
                        std::to_string(kMaxTexts));
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string why = checkText(list[i]);
        if (!why.empty()) throw ToolError(name + ": text " + std::to_string(i) + ": " + why);
    }
    // Both outputs are assigned only after the last step that can refuse the text, so a throw
    // leaves the caller's values untouched.
    globals = readGlobals(root, name, {"texts"});
    texts = std::move(list);
}
