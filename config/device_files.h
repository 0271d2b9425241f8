// Catalogue of the device files the agent reads and writes: every path is a
// build-time constant here, so each handler and report names the same file.
// The files are shared with the players, the downloader and the update
// launcher; values are read again on every use, never cached.
#ifndef NIMBUSD_CONFIG_DEVICE_FILES_H
#define NIMBUSD_CONFIG_DEVICE_FILES_H

// INI files under /customer: what belongs to this screen.
inline constexpr char inifile[] = "/customer/config.ini";  // [screen] display settings
inline constexpr char picInifile[] =
    "/customer/picture_config.ini";  // [screen] picture_N_name slots
inline constexpr char video_config_ini[] =
    "/customer/video_config.ini";                                    // [screen] video_N_name slots
inline constexpr char lumaIniFile[] = "/customer/luma_config.ini";   // [luma_N] Luma percentages
inline constexpr char screenIdIniFile[] = "/customer/screenId.ini";  // [screen] deviceId
inline constexpr char groupInifile[] = "/customer/groupId.ini";  // [screen] groupId, screenNumber
inline constexpr char volumeInifile[] = "/customer/volume.ini";  // [volume] value
inline constexpr char colorTemperIniFile[] = "/customer/color_temper_config.ini";  // never opened

// INI files under /software: what belongs to the installed software.
inline constexpr char versionIniFile[] = "/software/version.ini";  // [version] sversion, tversion
inline constexpr char localIniFile[] = "/software/local.ini";  // [local] local: 1 China, 2 overseas
inline constexpr char mqttIniFile[] = "/software/mqtt.ini";    // [mqtt] cn_/en_ host and port

// Media and download-task directories (with their trailing '/').
inline constexpr char downloadPicturePath[] = "/customer/picture/";
inline constexpr char downloadPictureCachePath[] = "/customer/picture_cache/";
inline constexpr char downloadVideoPath[] = "/customer/video/";
inline constexpr char downloadVideoCachePath[] = "/customer/video_cache/";

// Firmware update hand-over.
inline constexpr char OTAStatusPath[] = "/upgrade/ota_status";
inline constexpr char OTAPackSavePath[] = "/upgrade/SStarOta.bin.gz";

#endif  // NIMBUSD_CONFIG_DEVICE_FILES_H
