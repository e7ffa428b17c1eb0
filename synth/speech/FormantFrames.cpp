/*
 * Decodes the frame table from one stream of differences, so a changed byte carries into the
 * values of later columns too.
 */
#include "synth/speech/FormantFrames.h"

void buildFormantFrames(FormantFrame frames[kFrameCount]) {
    int32_t sum = 0;
    const int8_t* diff = kFrameDiffs;
    for (int col = 0; col < kFrameColumns; ++col) {
        const int32_t scale = kFrameColumnScales[col];
        for (int row = 0; row < kFrameCount; ++row) {
            sum += *diff++;
            frames[row].values[col] = static_cast<float>(sum * scale);
        }
    }
}
