// Device numbers, inodes and open files, character device registration and
// the capability check.
#pragma once
#include "kernel/types.h"

typedef unsigned short kdev_t; // major in the high byte, minor in the low byte
#define MINORBITS 8
#define MINORMASK 0xff
#define MAJOR(dev) ((unsigned)(dev) >> MINORBITS)
#define MINOR(dev) ((unsigned)(dev) & MINORMASK)
#define MKDEV(ma, mi) ((kdev_t)(((ma) << MINORBITS) | (mi)))
#define NODEV 0

#define MAX_CHRDEV 255
#define MAX_BLKDEV 255

// The same types as the C library gives these names, so both may meet.
typedef __INT64_TYPE__ loff_t;
typedef __PTRDIFF_TYPE__ ssize_t;

#define FMODE_READ 1
#define FMODE_WRITE 2

struct inode {
    kdev_t i_rdev;
};

struct file {
    unsigned int f_flags;
    unsigned int f_mode; // FMODE_ bits
    loff_t f_pos;
    void* private_data;
};

struct file_operations {
    void* owner;
    ssize_t (*read)(struct file*, char*, size_t, loff_t*);
    ssize_t (*write)(struct file*, const char*, size_t, loff_t*);
    int (*ioctl)(struct inode*, struct file*, unsigned int, unsigned long);
    int (*open)(struct inode*, struct file*);
    int (*release)(struct inode*, struct file*);
};

// 0 (or the chosen major when major is 0); -EINVAL for a major out of range,
// -EBUSY when another driver holds it.
int register_chrdev(unsigned int major, const char* name, struct file_operations* fops);
// -EINVAL unless the major is registered under this name.
int unregister_chrdev(unsigned int major, const char* name);

#define CAP_SYS_ADMIN 21
// Answered for the process the current call serves (see khost.h).
int capable(int cap);
