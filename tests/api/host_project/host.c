/* A plain C host linked against webmoat.dll through its import library. */
#include <stdio.h>
#include <webmoat.h>

int main(void) {
  int32_t verdict = -1;
  int32_t result = qora_webmoat_classify(L"a.example", &verdict);
  if (result != WEBMOAT_ERROR_NOT_INITIALIZED || verdict != -1) {
    printf("unexpected: result %d verdict %d\n", (int)result, (int)verdict);
    return 1;
  }
  if (qora_webmoat_classify(L"a.example", NULL) != WEBMOAT_ERROR_INVALID_ARGUMENT) return 1;
  printf("linked host: classify before init gives %d, as documented\n", (int)result);
  return 0;
}
