// The directory server's operations, by concern.
#pragma once
#include <cstdint>

#include "server/tables.h"

// Start-up and dispatch.
void qelon();
int beav(unsigned m, uint32_t w, uint32_t l);
void find_myip();
void server_quit(); // after the loop: close and delete running transfers' files
bool has_letter(char c);

// Zone registry.
void recv_zone(int w);
void new_zone();
void copy_zone(zone_ &z);
zone_ *find_zone(const char *s);
void kill_zone(zone_ &z);
void killto_zones();
void drop_zone(const char *s);

// Name locks and private mode.
void load_locks();
void save_locks();
int find_namelock(const char *s);
void add_namelock(int n, const char *name, const char *p);
void lock_zone(const char *s);
void del_namelock(int n);
void unlock_name(const char *s);
int islocked(const char *s);

// Client connections.
void recvreq();
int find_ip(const ip_ &q);
int new_ip(const ip_ &a);
void tellcon();
void gotfrom(int thecur);
void letlive(int cur);
void free_con(int thecur);
// Whether connection thecur may start a transfer: below the bound on
// transfers, or after the oldest one whose host sent nothing but its list
// request gave way (a public server).
bool transfer_room(int thecur);
// A transfer started for connection thecur (a public server notes it).
void transfer_started(int thecur);
void kill_con(int ded);
void killto_users();
void kill_timeouts();

// Zone-list file and transfer.
void send_zones(int thecur);
void gen_zonefile(con_ &cur);
void send_5(int cur);
void send_1(int thecur);
void send_dump(int thecur, int n);
int find_miss(con_ &cur);
// The number of c's file is free again (its transfer ended).
void zonefile_free(con_ &c);
// Numbers found taken by other files are tried again (each sweep).
void zonefile_names_retry();
void zonefile_names_reset(); // tests
void zonefile_images_reset(); // tests: the images' index, when the tables are reset

// Operator commands.
void hwut(const char *s);
void fakeqels();
bool is_test_zone(const zone_ &z); // the entry "fake" placed, or one that took it over
void crashme();
