// Generic chained hash table over intrusive items: a power-of-two array of
// bucket heads, each a singly linked chain through the item's own link, so
// adding and removing allocate nothing. An instance names its item, key,
// key copy, key equality, hash and link in a traits type:
//   using item, key;
//   static key item_key(const item*);
//   static bool_t key_eq(const key*, const key*);
//   static uint32_t hash(const key*);
//   static item** next(item*);
#pragma once
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"
#include "linux/sys_types.h"

template <typename Traits>
struct hash_supp {
    typename Traits::item** table;
    uint32_t len; // a power of two
    uint32_t nitems;
    struct {
        uint32_t ofs;
        typename Traits::item* w;
    } iter;
    const char* name;
};

// The table's own methods, as its assertions name them.
#define METHOD(m) hash_supp_##m

template <typename T>
uint32_t hash_supp_hash_mod(const hash_supp<T>* s, const typename T::key* key) {
    uint32_t hash_no_mod = T::hash(key);
    uint32_t hash = hash_no_mod & (s->len - 1);
    sys_assert_eq_uint64(hash, hash_no_mod % s->len);
    sys_assert(hash < s->len);
    return hash;
}

template <typename T>
typename T::item* hash_supp_find(const hash_supp<T>* s, const typename T::key* key) {
    for (typename T::item* i = s->table[METHOD(hash_mod)(s, key)]; i; i = *T::next(i)) {
        typename T::key k = T::item_key(i);
        if (T::key_eq(&k, key)) return i;
    }
    return nullptr;
}

template <typename T>
void hash_supp_check(const hash_supp<T>* s) {
    sys_assert(s->len);
    sys_assert_eq_uint64(s->len & (s->len - 1), 0);
    uint32_t count = 0;
    for (uint32_t ofs = 0; ofs < s->len; ofs++) {
        for (typename T::item* i = s->table[ofs]; i; i = *T::next(i)) {
            typename T::key key = T::item_key(i);
            sys_assert_eq_uint64(METHOD(hash_mod)(s, &key), ofs);
            // The first item with this key must be this one: no key twice.
            sys_assert(METHOD(find)(s, &key) == i);
            count++;
        }
    }
    sys_assert_eq_uint64(count, s->nitems);
}

template <typename T>
void hash_supp_create(hash_supp<T>* s, const char* name, uint32_t shift) {
    *s = hash_supp<T>{};
    s->name = name;
    s->nitems = 0;
    sys_assert(shift < 32);
    s->len = 1u << shift;
    s->table = (typename T::item**)sys_alloc_zero(sizeof(typename T::item*) * s->len);
    METHOD(check)(s);
}

template <typename T>
void hash_supp_add_no_alloc(hash_supp<T>* s, const typename T::key* key, typename T::item* item) {
    sys_assert(!METHOD(find)(s, key));
    uint32_t ofs = METHOD(hash_mod)(s, key);
    *T::next(item) = s->table[ofs];
    s->table[ofs] = item;
    s->nitems++;
}

template <typename T>
typename T::item* hash_supp_remove_no_free(hash_supp<T>* s, const typename T::key* key) {
    sys_assert(METHOD(find)(s, key));
    typename T::item** at = &s->table[METHOD(hash_mod)(s, key)];
    for (;;) {
        typename T::key k = T::item_key(*at);
        if (T::key_eq(&k, key)) break;
        at = T::next(*at);
    }
    typename T::item* item = *at;
    sys_assert(item);
    *at = *T::next(item);
    *T::next(item) = nullptr;
    sys_assert(s->nitems);
    s->nitems--;
    sys_assert(!METHOD(find)(s, key));
    return item;
}

template <typename T>
uint32_t hash_supp_size(const hash_supp<T>* s) {
    return s->nitems;
}

template <typename T>
void hash_supp_clear(hash_supp<T>* s) {
    METHOD(check)(s);
    for (uint32_t ofs = 0; ofs < s->len; ofs++) {
        typename T::item* i = s->table[ofs];
        while (i) {
            typename T::item* next = *T::next(i);
            sys_free(i, sizeof *i);
            i = next;
        }
        s->table[ofs] = nullptr;
    }
    s->nitems = 0;
    METHOD(check)(s);
}

template <typename T>
void hash_supp_free_no_free(hash_supp<T>* s) {
    METHOD(check)(s);
    sys_free(s->table, sizeof(typename T::item*) * s->len);
    s->table = nullptr;
}

template <typename T>
void hash_supp_free(hash_supp<T>* s) {
    METHOD(clear)(s);
    METHOD(free_no_free)(s);
}

template <typename T>
void hash_supp_remove(hash_supp<T>* s, const typename T::key* key) {
    typename T::item* item = METHOD(remove_no_free)(s, key);
    sys_free(item, sizeof *item);
}

// The caller gives the new item its key.
template <typename T>
typename T::item* hash_supp_add(hash_supp<T>* s, const typename T::key* key) {
    typename T::item* item = (typename T::item*)sys_alloc(sizeof(typename T::item));
    METHOD(add_no_alloc)(s, key, item);
    return item;
}

template <typename T>
typename T::item* hash_supp_iter_help(hash_supp<T>* s) {
    sys_assert(!s->iter.w);
    for (; s->iter.ofs < s->len; s->iter.ofs++) {
        if (s->table[s->iter.ofs]) {
            s->iter.w = s->table[s->iter.ofs];
            return s->iter.w;
        }
    }
    sys_assert_eq_uint64(s->iter.ofs, s->len);
    return nullptr;
}

template <typename T>
typename T::item* hash_supp_iter_init(hash_supp<T>* s) {
    METHOD(check)(s);
    s->iter.ofs = 0;
    s->iter.w = nullptr;
    return METHOD(iter_help)(s);
}

template <typename T>
typename T::item* hash_supp_iter_next(hash_supp<T>* s) {
    sys_assert(s->iter.ofs < s->len);
    sys_assert(s->iter.w);
    s->iter.w = *T::next(s->iter.w);
    if (s->iter.w) return s->iter.w;
    s->iter.ofs++;
    return METHOD(iter_help)(s);
}

template <typename T>
const char* hash_supp_debug(const hash_supp<T>* s) {
    return s->name;
}
