// Work queue of the pipelines: the ring, its positions and its count.
//
// The write position belongs to the producer and the read position to the
// consumer; the count is the only shared field and is read and changed under the
// queue's mutex, which also publishes the element copied in before the count rose.
#include "queue.h"

#include <stdio.h>
#include <string.h>

int init_queue(struct queue *q, int capacity, void *storage, int element_size)
{
    q->count = 0;
    q->capacity = capacity;
    q->element_size = element_size;
    q->base = (unsigned char *)storage;
    q->wpos = q->base;
    q->rpos = q->base;
    q->start = q->base;
    q->end = q->base + (size_t)capacity * (size_t)element_size;
    if (pthread_mutex_init(&q->lock, NULL) != 0) {
        printf("%s:pthread mutex init failed\n", "init_queue");
        return -1;
    }
    return 0;
}

static int32_t queue_count(struct queue *q)
{
    pthread_mutex_lock(&q->lock);
    int32_t n = q->count;
    pthread_mutex_unlock(&q->lock);
    return n;
}

int q_empty(struct queue *q)
{
    return queue_count(q) == 0 ? 1 : 0;
}

static unsigned char *queue_advance(struct queue *q, unsigned char *pos)
{
    pos += q->element_size;
    return pos >= q->end ? q->start : pos;
}

int write_to_q(struct queue *q, const void *element)
{
    if (queue_count(q) >= q->capacity)
        return -1;
    memcpy(q->wpos, element, (size_t)q->element_size);
    q->wpos = queue_advance(q, q->wpos);
    pthread_mutex_lock(&q->lock);
    q->count++;
    pthread_mutex_unlock(&q->lock);
    return 0;
}

int read_from_q(struct queue *q, void *out)
{
    if (queue_count(q) == 0)
        return -2;
    memcpy(out, q->rpos, (size_t)q->element_size);
    q->rpos = queue_advance(q, q->rpos);
    return 0;
}

int notify_dequeue_complete(struct queue *q)
{
    pthread_mutex_lock(&q->lock);
    q->count--;
    pthread_mutex_unlock(&q->lock);
    return 0;
}
