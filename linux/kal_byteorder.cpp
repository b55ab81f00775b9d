/*
 * Swaps bytes, so 0x1234 becomes 0x3412; swapping twice restores the value.
 */
#include "linux/kal_byteorder.h"

uint16_t kal_htons(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }

uint32_t kal_htonl(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
