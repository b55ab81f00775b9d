// The 12-byte header in front of every datagram and stream greeting: a 64-bit
// protocol magic and a CRC over the payload continued over the magic.
#pragma once
#include "infr/marsh.h"
#include "linux/sys_types.h"

#define UDP_PROTOCOL_TYPE_MAX 2  // also the id of the invalid type
#define UDP_HEADER_LEN 12

struct udp_protocol_type {
    uint32_t id;
};
// The constructor below shares the name; say "struct udp_protocol_type" or this.
typedef struct udp_protocol_type udp_protocol_type_t;

struct udp_protocol_type udp_protocol_type(uint32_t id);
bool_t udp_protocol_type_eq(struct udp_protocol_type a, struct udp_protocol_type b);
bool_t udp_protocol_type_is_invalid(struct udp_protocol_type type);
uint64_t udp_protocol_type_magic(struct udp_protocol_type type);
void marsh_udp_protocol_type(struct marsh* m, struct udp_protocol_type type);
uint32_t udp_protocol_type_id_from_magic(uint64_t magic);
const char* udp_protocol_type_id_to_string(uint32_t id);
char* udp_protocol_type_to_string_alloc(struct udp_protocol_type type);  // "%s(%016llx)"
void udp_set_error_rate(uint64_t rate);

// Prepends the header to the payload already in the encoder.
void marsh_udp_header(struct marsh* m, struct udp_protocol_type type);
// True when the message began with a valid header of the wanted type; the
// decoder then stands at the first payload byte. False: drop the message.
bool_t unmarsh_udp_header(struct unmarsh* m, struct udp_protocol_type want);
