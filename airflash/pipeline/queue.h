// Work queue: a fixed-capacity ring of equal-sized elements between one producer
// thread and one consumer thread. An element counts from the moment it is written
// until the consumer declares it processed, so an empty queue means that every
// element written has been processed.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct queue {
    unsigned char *base;    // start of the storage (kept)
    unsigned char *wpos;    // next element written; producer only
    unsigned char *rpos;    // next element read; consumer only
    unsigned char *start;   // wrap target
    unsigned char *end;     // start + capacity * element_size
    int32_t element_size;
    int32_t capacity;
    int32_t count;          // written and not yet completed; under `lock`
    pthread_mutex_t lock;
};

// The caller owns `storage` (capacity * element_size bytes). 0, or -1 when the
// mutex cannot be made.
int init_queue(struct queue *q, int capacity, void *storage, int element_size);

// 1 when every element written has been completed, else 0.
int q_empty(struct queue *q);

// Copies one element in; 0, or -1 when the queue is full (nothing written).
int write_to_q(struct queue *q, const void *element);

// Copies the oldest unread element out; 0, or -2 when there is none. The element
// still counts until notify_dequeue_complete.
int read_from_q(struct queue *q, void *out);

// The element last read has been processed; 0.
int notify_dequeue_complete(struct queue *q);

#ifdef __cplusplus
}
#endif
