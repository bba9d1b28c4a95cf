// The fastboot HAL interface, version 1.0, as the fastboot daemon calls it: the result
// types and `IFastboot` with its five operations, each answering through a callback
// that is called exactly once before the operation returns.
#pragma once

#include "platform/hidl/hidl_support.h"

#include <functional>
#include <stdint.h>

namespace android {
namespace hardware {
namespace fastboot {
namespace V1_0 {

enum class Status : uint32_t {
    SUCCESS = 0,
    NOT_SUPPORTED = 1,
    INVALID_ARGUMENT = 2,
    FAILURE_UNKNOWN = 3,
};

enum class FileSystemType : uint32_t {
    RAW = 0,
    EXT4 = 1,
    F2FS = 2,
};

struct Result {
    Status status;
    ::android::hardware::hidl_string message;
};

class IFastboot : public ::android::hidl::base::V1_0::IBase {
public:
    using getPartitionType_cb = std::function<void(FileSystemType type, const Result &result)>;
    using doOemCommand_cb = std::function<void(const Result &result)>;
    using getVariant_cb = std::function<void(const ::android::hardware::hidl_string &variant,
                                             const Result &result)>;
    using getOffModeChargeState_cb = std::function<void(bool state, const Result &result)>;
    using getBatteryVoltageFlashingThreshold_cb =
        std::function<void(int32_t batteryVoltageThreshold, const Result &result)>;

    virtual ~IFastboot() {}

    virtual ::android::hardware::Return<void>
    getPartitionType(const ::android::hardware::hidl_string &partitionName,
                     getPartitionType_cb _hidl_cb) = 0;
    virtual ::android::hardware::Return<void>
    doOemCommand(const ::android::hardware::hidl_string &oemCmd, doOemCommand_cb _hidl_cb) = 0;
    virtual ::android::hardware::Return<void> getVariant(getVariant_cb _hidl_cb) = 0;
    virtual ::android::hardware::Return<void>
    getOffModeChargeState(getOffModeChargeState_cb _hidl_cb) = 0;
    virtual ::android::hardware::Return<void>
    getBatteryVoltageFlashingThreshold(getBatteryVoltageFlashingThreshold_cb _hidl_cb) = 0;
};

} // namespace V1_0
} // namespace fastboot
} // namespace hardware
} // namespace android
