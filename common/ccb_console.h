// The console responder: one thread with one UDP socket that answers a
// management console's request with the host's name, the driver's version
// and the device list, remembers the last consoles that asked and pushes
// the list to them again whenever it changes.
//
// It answers any sender and remembers it: it is meant for trusted
// management networks only, and it is off unless scc_enabled is 1.
#pragma once
#include "linux/kal_sock.h"
#include "linux/sys_addr.h"
#include "linux/sys_types.h"

#define CCB_CONSOLE_PORT 27491
#define CCB_CONSOLE_ENDPOINTS 16
#define CCB_CONSOLE_REQUEST_MAX 255 // bytes of a request read; a longer datagram is cut
#define CCB_CONSOLE_BATCH 64        // requests per hold of the global mutex
#define CCB_CONSOLE_HOSTNAME_LEN 256
#define CCB_CONSOLE_WAIT_MS 100
#define CCB_CONSOLE_RETRY_MS 500
#define CCB_CONSOLE_NICE 5

#define ovix_driver_version "08/27/04,6.0.25.0015"

// A remembered console; port and address in network byte order.
struct scc_endpoint {
    uint16_t family; // not used
    uint16_t port;
    uint32_t addr;
    uint64_t added; // sys_gettime when filled; 0: empty
};

// Read and changed under the global mutex once the thread runs.
extern struct scc_endpoint scc_list[CCB_CONSOLE_ENDPOINTS];
// The port the socket binds, host order; tests move it off the fixed one.
extern uint16_t ccb_console_port;

// 0, or -1 when the thread could not be made; a second call does nothing.
int32_t ovix_manager_start(void);
int32_t ovix_manager_stop(void);
// Pushes the list to every remembered console: 0, or -1 when the responder
// is not running. Called with the global mutex held; never takes it.
int32_t ovix_manager_update(void);

void manager_receive_event(struct kal_sock* sock, int event, void* arg);
void managerThread(void* arg);
void managerTask(void);
void manager_add_endpoint(const struct sys_addr* address);
// The list text and its storage size (what it is freed with).
char* manager_buildVolumeList(uint32_t* length);
// The packet and its length, which is also its storage size.
uint8_t* manager_buildPacket(const char* host, const char* marker, const char* list, uint32_t* length,
                             const char* version, const char* system);
void mgr_getHostName(char* buffer); // CCB_CONSOLE_HOSTNAME_LEN bytes
// The position after the next NUL from position on, or -1 when there is
// none or it is the datagram's last byte.
int32_t mgr_find_next_token(const uint8_t* datagram, uint32_t length, uint32_t position);
