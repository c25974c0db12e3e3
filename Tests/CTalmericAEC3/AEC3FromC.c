/* Compiled as C: the shim's header must stay usable from C, and its functions must link
 * with C linkage. */
#include <stddef.h>

#include "CTalmericAEC3/AEC3.h"

int32_t talmeric_aec3_round_trip_from_c(void) {
    TalmericAEC3* aec3 = NULL;
    float silence[TALMERIC_AEC3_FRAME_COUNT] = {0};
    float output[TALMERIC_AEC3_FRAME_COUNT];
    int32_t status =
        talmeric_aec3_create(TALMERIC_AEC3_SAMPLE_RATE, TALMERIC_AEC3_CHANNEL_COUNT, &aec3);
    if (status != 0) return status;
    status = talmeric_aec3_process_reverse(aec3, silence, TALMERIC_AEC3_FRAME_COUNT);
    if (status == 0) {
        status = talmeric_aec3_process_capture(aec3, silence, output, TALMERIC_AEC3_FRAME_COUNT);
    }
    talmeric_aec3_destroy(aec3);
    return status;
}
