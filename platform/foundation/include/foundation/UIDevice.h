// Device facts of the emulated device, and the process's memory figures.
//
// Name: the host name unless set. Model: "Linux PC", with " Pad" appended while the
// tablet idiom is emulated (callers tell tablets by that suffix). System name "Linux";
// system version: the emulated platform version (a setting, default "7.0"), since the
// app's behaviour branches on it. The idiom is a setting (default tablet, the desktop
// window's shape). identifierForVendor: a random UUID made once and kept in the app's
// Library folder.
//
// Thread safety: every function may be called from any thread.
#ifndef ZQE_PLATFORM_FOUNDATION_UIDEVICE_H
#define ZQE_PLATFORM_FOUNDATION_UIDEVICE_H

#include <cstdint>
#include <string>

enum UIUserInterfaceIdiom : int {
    UIUserInterfaceIdiomUnspecified = -1,
    UIUserInterfaceIdiomPhone = 0,
    UIUserInterfaceIdiomPad = 1,
};

enum UIDeviceOrientation : int {
    UIDeviceOrientationUnknown = 0,
    UIDeviceOrientationPortrait = 1,
    UIDeviceOrientationPortraitUpsideDown = 2,
    UIDeviceOrientationLandscapeLeft = 3,
    UIDeviceOrientationLandscapeRight = 4,
    UIDeviceOrientationFaceUp = 5,
    UIDeviceOrientationFaceDown = 6,
};

class UIDevice {
public:
    static UIDevice& currentDevice();

    std::string name() const;
    std::string model() const;
    std::string localizedModel() const { return model(); }
    std::string systemName() const { return "Linux"; }
    std::string systemVersion() const;
    UIUserInterfaceIdiom userInterfaceIdiom() const;
    UIDeviceOrientation orientation() const;
    // Upper-case UUID text, the same for every call of this app on this machine.
    std::string identifierForVendor() const;
    // The machine's hardware model (the firmware's product name, as the platform's
    // hardware id); "Linux PC" when the firmware names none.
    std::string hardwareModelIdentifier() const;

    // Settings (and test seams).
    void setName(const std::string& name);  // empty: the host name again
    void setSystemVersion(const std::string& version);
    void setUserInterfaceIdiom(UIUserInterfaceIdiom idiom);
    void setOrientation(UIDeviceOrientation orientation);  // the host's rotation commands
};

// The emulated system version as a number (7.0 for "7.0.1").
float UIDevice_SystemVersionValue();

// The process's resident and virtual memory in bytes (the kernel task report); false when
// /proc cannot be read.
bool task_info_memory(uint64_t* residentSize, uint64_t* virtualSize);

#endif
