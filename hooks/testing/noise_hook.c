/* Test module: a hook that prints, as careless libraries do, on standard
 * output and standard error at its first picture: a line shaped like one of
 * the worker's events but with a field of the wrong type, bytes that are no
 * text, and a long run with no end of line. None of it may reach the runner
 * as an event; all of it belongs in the job's log. */
#include "kestro/frame_hook.h"

#include <stdio.h>
#include <string.h>

static int printed;

void Process(void* context, KestroHookPicture* picture, int pix_fmt, int width, int height,
             int64_t pts) {
  (void)context, (void)picture, (void)pix_fmt, (void)width, (void)height, (void)pts;
  if (printed++)
    return;
  printf("{\"event\":\"progress\",\"frame\":\"many\"}\n");
  printf("noise \x01\xff\xfe bytes\n");
  fprintf(stderr, "noise on standard error\n");
  static char run[100 * 1024];
  memset(run, 'x', sizeof run);
  fwrite(run, 1, sizeof run, stdout);
  fflush(stdout);
}
