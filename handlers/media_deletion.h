// Media deletion: what the handlers of the deletion commands use besides
// handlers.h.
#ifndef NIMBUSD_HANDLERS_MEDIA_DELETION_H
#define NIMBUSD_HANDLERS_MEDIA_DELETION_H

#ifndef NIMBUSD_BASIC
// ini_browse callback over the video configuration file: empties every key
// whose name holds "video_" and "_name" (a video slot) and goes on to the end.
int ini_del_video_handler(const char* Section, const char* Key, const char* Value, void* UserData);
#endif

#endif  // NIMBUSD_HANDLERS_MEDIA_DELETION_H
