// Catalogue of the device facts the agent relies on: every file it reads and
// writes, every program and script it starts and every shell text it runs is
// a build-time constant here, so each handler and report names the same one.
// The files are shared with the players, the downloader and the update
// launcher; values are read again on every use, never cached. Shell texts
// hold no outside data except where a format's comment says what goes in.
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

// Media directories on removable storage, used instead when they exist.
inline constexpr char mountedPicturePath[] = "/mnt/picture/";
inline constexpr char mountedVideoPath[] = "/mnt/video/";

// Firmware update hand-over.
inline constexpr char OTAStatusPath[] = "/upgrade/ota_status";
inline constexpr char OTAPackSavePath[] = "/upgrade/SStarOta.bin.gz";
inline constexpr char otaPackageName[] = "SStarOta.bin.gz";  // what an upgrade URL must name
inline constexpr char otaMd5Path[] = "/upgrade/ota_md5";     // the package's md5sum check line
inline constexpr char otaUrlPath[] = "/upgrade/ota_url";     // the package's URL
inline constexpr char otaLauncherCommand[] = "/upgrade/ota_launcher &";
// The two files' contents as the equivalent shell commands, as logged; %s is
// the digest, the URL.
inline constexpr char otaDigestCommandFormat[] = "echo '%s  SStarOta.bin.gz' > /upgrade/ota_md5;";
inline constexpr char otaLaunchCommandFormat[] =
    "echo '%s' > /upgrade/ota_url;/upgrade/ota_launcher &";
inline constexpr char otaDigestLineEnding[] = "  SStarOta.bin.gz";  // after the digest

// The agent's log set-up.
inline constexpr char logPropertiesFile[] = "/software/mqtt/log4cpp.properties";

// Panel brightness: the kernel PWM chip whose channels drive the backlight.
inline constexpr char pwmChipPath[] = "/sys/class/pwm/pwmchip0";

// Player start scripts, run in the background.
inline constexpr char restartPictureShowCommand[] = "/software/restart_tesela.sh &";
inline constexpr char restartClockCommand[] = "/software/restart_clock.sh &";
inline constexpr char restartCalendarCommand[] = "/software/restart_calender.sh &";
inline constexpr char restartScreenNumberCommand[] = "/software/restart_show_number.sh &";
inline constexpr char restartVideoPlayerCommand[] = "/software/restart_ssplayer.sh &";
inline constexpr char startVideoLauncherCommand[] = "/software/video_launcher &";

// The texts that make a running video player quit so that another show can
// start, each with the script that starts that show once the player is gone.
struct QuitVideoText {
  const char* text;    // as queued for the video player
  const char* script;  // run after the player was told "quit_video"
};
inline constexpr QuitVideoText quitVideoForPictures = {"quit_video_restart_tesela",
                                                       restartPictureShowCommand};
inline constexpr QuitVideoText quitVideoForClock = {"quit_video_restart_clock",
                                                    restartClockCommand};
inline constexpr QuitVideoText quitVideoForCalendar = {"quit_video_restart_calender",
                                                       restartCalendarCommand};
inline constexpr QuitVideoText quitVideoForScreenNumber = {"quit_video_restart_show_number",
                                                           restartScreenNumberCommand};
// All of them, in the order a queued text is matched against them.
inline constexpr QuitVideoText quitVideoTexts[] = {quitVideoForPictures, quitVideoForClock,
                                                   quitVideoForCalendar, quitVideoForScreenNumber};

// Wake-up and sleep: the panel scripts, waited for or run in the background.
inline constexpr char wakeupCommand[] = "/software/wakeup.sh";
inline constexpr char sleepCommand[] = "/software/sleep.sh";
inline constexpr char wakeupInBackgroundCommand[] = "/software/wakeup.sh &";
inline constexpr char sleepInBackgroundCommand[] = "/software/sleep.sh &";

// The root cron table, kept in two copies, and crond.
inline constexpr const char* rootCronTables[] = {"/etc/crontabs/root", "/var/spool/cron/crontabs/root"};
// Leaves both copies holding one empty line.
inline constexpr char clearCronTablesText[] =
    "echo \"\" > /etc/crontabs/root; echo \"\" > /var/spool/cron/crontabs/root;";
// Replaces both copies with a wake-up line; %d %d is minute and hour, twice.
inline constexpr char cronWakeupLinesFormat[] =
    "echo \"%d %d * * * /software/wakeup.sh\" > /etc/crontabs/root; "
    "echo \"%d %d * * * /software/wakeup.sh\" > /var/spool/cron/crontabs/root;";
// Appends a sleep line to both copies; %d %d is minute and hour, twice.
inline constexpr char cronSleepLinesFormat[] =
    "echo \"%d %d * * * /software/sleep.sh\" >> /etc/crontabs/root; "
    "echo \"%d %d * * * /software/sleep.sh\" >> /var/spool/cron/crontabs/root;";
inline constexpr char terminateCrondText[] = "kill $(pidof crond);";
inline constexpr char killCrondText[] = "kill -9 $(pidof crond);";
inline constexpr char restartCrondText[] = "/usr/sbin/crond restart;";

// Bluetooth, on joining and on leaving a group.
inline constexpr char stopBluetoothCommand[] = "/software/stop_bluetooth.sh &";
inline constexpr char restartBluetoothCommand[] = "/software/restart_bluetooth.sh &";

// The network: restarted when the broker cannot be reached; the device's
// address is the wlan0 interface's, as busybox ifconfig prints it.
inline constexpr char restartWifiCommand[] = "/software/restart_wifi.sh &";
inline constexpr char wlan0AddressCommand[] =
    "ifconfig wlan0 | awk '/inet addr/ {print $2}' | cut -f2 -d ':'";

// The downloader, which serves both cache directories.
// Starts it unless it runs.
inline constexpr char startDownloaderCommand[] =
    "if [ ! `pidof picture_downloader` ]; then /software/picture_downloader& fi;";
// Stops it and wget, removes a slot's file and its pending tasks, and starts
// it again: %s%s is the media directory and the file's plain name, %s%d the
// cache directory and the slot number.
inline constexpr char removeSlotMediaFormat[] =
    "kill -9 $(pidof picture_downloader);kill -9 $(pidof wget);rm %s%s;rm %s%d_*;"
    "(/software/picture_downloader &);";
// The same without a file to remove: %s%d is the cache directory and slot.
inline constexpr char removeSlotTasksFormat[] =
    "kill -9 $(pidof picture_downloader);kill -9 $(pidof wget);rm %s%d_*;"
    "(/software/picture_downloader &);";
// Every picture task removed; the reduced program leaves the downloader
// stopped.
inline constexpr char removePictureTasksAndRestartCommand[] =
    "kill -9 $(pidof picture_downloader);kill -9 $(pidof wget); rm /customer/picture_cache/*;"
    "(/software/picture_downloader &);";
inline constexpr char removePictureTasksCommand[] =
    "kill -9 $(pidof picture_downloader);kill -9 $(pidof wget); rm /customer/picture_cache/*";
inline constexpr char removeVideoTasksAndRestartCommand[] =
    "kill -9 $(pidof picture_downloader);kill -9 $(pidof wget); rm /customer/video_cache/*;"
    "(/software/picture_downloader &);";
inline constexpr char removeStoredPicturesCommand[] = "rm /customer/picture/*.jpg";
// Removes every video of a directory: %s is the video directory.
inline constexpr char removeVideosFormat[] = "rm %s*.mp4";

// Process checks: %s is a plain process name (letters, digits, "_-.").
// Counts the `ps -ef` lines that contain the name.
inline constexpr char psLineCountFormat[] = "ps -ef | grep %s | grep -v grep | wc -l";
// Succeeds when pgrep matches the name against a process name.
inline constexpr char pgrepFormat[] = "pgrep %s";

#endif  // NIMBUSD_CONFIG_DEVICE_FILES_H
