// The virtual panel's stand-in for the lgpio C API: the functions the stack calls, with the
// real library's signatures, so that the same code compiles against either header. Only the
// link step decides whether they reach a Raspberry Pi or the emulated panel.
#ifndef EPD_SIM_LGPIO_H
#define EPD_SIM_LGPIO_H

#ifdef __cplusplus
extern "C" {
#endif

#define LG_SET_PULL_UP 32

// Error results, with lgpio's numbers and names (LG_UNEGPECTED_ERROR is spelt as lgpio
// spells it, so that code written against either header compiles against both).
#define LG_OKAY 0
#define LG_BAD_HANDLE -5
#define LG_NOT_PERMITTED -7
#define LG_GPIO_IN_USE -11
#define LG_I2C_OPEN_FAILED -26
#define LG_SERIAL_OPEN_FAILED -27
#define LG_SPI_OPEN_FAILED -28
#define LG_BAD_SPI_COUNT -43
#define LG_SPI_XFER_FAILED -48
#define LG_BAD_GPIO_NUMBER -73
#define LG_BAD_GPIO LG_BAD_GPIO_NUMBER
#define LG_BAD_READ -76
#define LG_BAD_WRITE -77
#define LG_CANNOT_OPEN_CHIP -78
#define LG_GPIO_BUSY -79
#define LG_GPIO_NOT_ALLOCATED -80
#define LG_TOO_MANY_GPIOS -84
#define LG_UNEGPECTED_ERROR -85
#define LG_GPIO_NOT_AN_OUTPUT -104

int lgGpiochipOpen(int gpioDev);
int lgGpiochipClose(int handle);
int lgGpioClaimOutput(int handle, int lFlags, int gpio, int level);
int lgGpioClaimInput(int handle, int lFlags, int gpio);
int lgGpioRead(int handle, int gpio);
int lgGpioWrite(int handle, int gpio, int level);

int lgSpiOpen(int spiDev, int spiChan, int spiBaud, int spiFlags);
int lgSpiClose(int handle);
int lgSpiRead(int handle, char *rxBuf, int count);
int lgSpiWrite(int handle, const char *txBuf, int count);

void lguSleep(double sleepSecs);
// A short text for an error result of any lg* function; never null.
const char *lguErrorText(int error);

int lgSerialOpen(const char *serDev, int serBaud, int serFlags);
int lgSerialWriteByte(int handle, int byteVal);
int lgSerialReadByte(int handle);
int lgSerialWrite(int handle, const char *txBuf, int count);
int lgSerialRead(int handle, char *rxBuf, int count);

int lgI2cOpen(int i2cDev, int i2cAddr, int i2cFlags);

int lgTxPwm(int handle, int gpio, float pwmFrequency, float pwmDutyCycle, int pwmOffset,
            int pwmCycles);

#ifdef __cplusplus
}
#endif

#endif
