// The player outbox.
#include "device/player_outbox.h"

std::list<std::string> lstMsg;
std::list<std::string> lstScreenConfigMsg;
