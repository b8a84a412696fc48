// A door as a door author writes one: greets the caller, asks a name,
// answers and ends.
#include <zivevuva/zivevuva.h>

int main() {
  zv::init();  // attaches to the host; ends the door when there is none
  zv::qprintf("\rHello from line %d (Zivevuva %s). Your name? ", zv::who, zv::mod_ver);
  char name[40];
  zv::qgets(name, sizeof name);  // ends the door when the caller hangs up
  zv::qprintf("\rPleased to meet you, %s.\r", name);
  zv::send_lprintf("hello: line %d is %s", zv::who, name);
  zv::end_task();
}
