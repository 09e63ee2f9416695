G21
G90 ; absolute
(comment) G0 X1

  G1X5Y5F300  
;TAVOLIN_JOB
M5