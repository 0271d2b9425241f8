// The picture show, as the handlers bring it up after a change it must see.
#ifndef NIMBUSD_HANDLERS_PICTURE_SHOW_H
#define NIMBUSD_HANDLERS_PICTURE_SHOW_H

// What becomes of a running video player when the pictures are to show.
enum class VideoPlayer { kLeaveRunning, kAskToQuit };

// Shows the pictures: a running picture player ("demo") is sent `demoText`
// (nothing when null); otherwise, with kAskToQuit in the full program, a
// running video player ("ssplayer") is told to quit and start the picture
// show; otherwise the picture show's start script runs.
void showPictures(const char* demoText, VideoPlayer videoPlayer);

#endif  // NIMBUSD_HANDLERS_PICTURE_SHOW_H
